#include "public-shares/channel/upload_record.hpp"

namespace torvex::publicshares::channel {

base::Result<UploadRecord> DecodeUploadRecord(std::string_view text) {
  UploadRecord record;
  if (base::Error err = base::json::Decode(text, record, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  if (record.Schema != kUploadRecordSchema) {
    return base::Fail(base::Error::New("upload channel schema mismatch"));
  }
  return record;
}

}  // namespace torvex::publicshares::channel
