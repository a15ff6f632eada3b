/*
 * Reads a record file and parses its text, keeping read errors apart from ErrUploadRecordInvalid
 * so that callers can tell a missing channel from a damaged one.
 */
#include "public-shares/channel/upload_record.hpp"

#include "public-shares/channel/store.hpp"
#include "public-shares/channel/stored_file.hpp"

namespace torvex::publicshares::channel {

const base::Error ErrUploadRecordInvalid = base::Error::New("upload channel record is invalid");

base::Result<UploadRecord> parseUploadRecord(std::string_view text) {
  UploadRecord record;
  // Decode returns an error on failure, so a true first operand means undecodable text and skips
  // the field checks.
  if (base::json::Decode(text, record, base::json::Mode::kLenient) ||
      record.Schema != kUploadRecordSchema || record.ChannelID.empty()) {
    return base::Fail(ErrUploadRecordInvalid);
  }
  return record;
}

base::Result<UploadRecord> loadUploadPath(const std::string& path) {
  base::Result<std::string> text = readStoredFile(path, kRecordLimit);
  if (!text) return base::Fail(text.error());
  return parseUploadRecord(*text);
}

}  // namespace torvex::publicshares::channel
