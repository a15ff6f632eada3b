// Feeds arbitrary bytes to the readers of the upload reaper: the intake's
// meta.json written by the link web program's account, a rejection entry's
// index.json, a purged log line, and the revision in svnmucc's and
// svnlook's output. The first byte chooses the reader. A record that reads
// must write and read back as itself; a revision is positive or 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/uploadworker/index.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "public-shares/intake/record.hpp"

namespace {

using torvex::fuzz::check;
namespace intake = torvex::publicshares::intake;
namespace uploadworker = torvex::uploadworker;

// Compared field by field, so a field added to the index has to be added here too, or a change to
// it in the round trip goes unseen.
bool SameIndex(const uploadworker::Index& a, const uploadworker::Index& b) {
  return a.UploadID == b.UploadID && a.OwnerRealm == b.OwnerRealm &&
         a.OriginalName == b.OriginalName && a.Size == b.Size && a.SHA256 == b.SHA256 &&
         a.AVVerdict == b.AVVerdict && a.RecipientToken == b.RecipientToken &&
         a.ReceivedAt == b.ReceivedAt && a.Hidden == b.Hidden && a.PurgedAt == b.PurgedAt;
}

// Input refused by the first parse is an ordinary outcome and ends the run, while a refusal of
// text the encoder itself wrote is a failure.
void IntakeRecord(std::string_view text) {
  torvex::base::Result<intake::Record> record = intake::ParseRecord(text);
  if (!record) return;
  torvex::base::Result<std::string> written = torvex::base::json::EncodeIndented(*record);
  check(written.has_value(), "an intake record that reads does not write");
  // The second parse gets the written text, not the input: spacing may differ between the two, so
  // values are compared and not bytes.
  torvex::base::Result<intake::Record> again = intake::ParseRecord(*written);
  check(again.has_value(), "a written intake record does not read back");
  check(*again == *record, "a written intake record reads back differently");
}

// Same round trip as for the intake record, with equality judged by SameIndex.
void Index(std::string_view text) {
  torvex::base::Result<uploadworker::Index> index = uploadworker::parseIndex(text);
  if (!index) return;
  torvex::base::Result<std::string> written = torvex::base::json::EncodeIndented(*index);
  check(written.has_value(), "an index that reads does not write");
  torvex::base::Result<uploadworker::Index> again = uploadworker::parseIndex(*written);
  check(again.has_value(), "a written index does not read back");
  check(SameIndex(*index, *again), "a written index reads back differently");
}

void PurgedLine(std::string_view text) {
  torvex::base::Result<uploadworker::PurgedItem> item = uploadworker::parsePurgedLine(text);
  if (!item) return;
  // Compact form, because the purged log holds one item per line.
  torvex::base::Result<std::string> line =
      torvex::base::json::EncodeCompact(*item, torvex::base::json::Html::kKeep);
  check(line.has_value(), "a purged item that reads does not write");
  // A newline inside a name must come out escaped; a raw one would split the item into two log
  // lines.
  check(line->find('\n') == std::string::npos, "a purged line is not one line");
  torvex::base::Result<uploadworker::PurgedItem> again = uploadworker::parsePurgedLine(*line);
  check(again.has_value(), "a written purged line does not read back");
  check(again->UploadID == item->UploadID && again->OriginalName == item->OriginalName &&
            again->PurgedAt == item->PurgedAt && again->OwnerRealm == item->OwnerRealm,
        "a written purged line reads back differently");
}

// Both readers take any text and return a plain number, so there is no refusal to skip on, and 0
// passes.
void Revisions(std::string_view text) {
  check(uploadworker::committedRevision(text) >= 0, "a committed revision is negative");
  check(uploadworker::historyRevision(text) >= 0, "a history revision is negative");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no reader to choose, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder spreads all 256 byte values evenly over the four readers: 6 gives 2, a purged
  // line, and 7 gives 3, the revisions.
  switch (data[0] % 4) {
    case 0: IntakeRecord(text); break;
    case 1: Index(text); break;
    case 2: PurgedLine(text); break;
    default: Revisions(text); break;
  }
  return 0;
}
