// Feeds arbitrary bytes, chosen by the first byte, to the readers of the
// archive records (the repository record with its embedded policy, read
// leniently; the protection record and the release audit, read strictly)
// and of the upload channel record. Whatever decodes must encode, decode to
// the same record, digest and validate the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pkg/repoworker/archive_policy.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "public-shares/channel/upload_record.hpp"

namespace {

namespace json = torvex::base::json;
namespace repoworker = torvex::repoworker;
namespace channel = torvex::publicshares::channel;

// Aborts with a message when a property does not hold, which the fuzzer records as a crash. The
// entry point strips the first byte and sends the rest to one of four record checks. Input that a
// reader refuses ends the run quietly; accepted input is encoded, decoded again and compared, and
// three of the checks then compare validation results between the two copies.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "archive_records_fuzz: %s\n", what);
    std::abort();
  }
}

// No error gives an empty text, so two passing validations compare equal and two failing ones must
// fail with the same message.
std::string TextOf(const torvex::base::Error& err) { return err ? err.text() : ""; }

template <class T>
T RoundTrip(const T& value, json::Mode mode) {
  // Text the encoder wrote must be accepted in the same mode that took the input; the decoded copy
  // is returned so that callers can compare its behaviour too.
  torvex::base::Result<std::string> text = json::EncodeIndented(value);
  Check(text.has_value(), "decoded record does not encode");
  T back;
  const torvex::base::Error trailing = torvex::base::Error::New("trailing");
  Check(!repoworker::decodeArchiveRecord(*text, back, mode, trailing),
        "encoded record does not decode");
  Check(back == value, "record changed through encoding");
  return back;
}

void Repository(std::string_view text) {
  repoworker::repositoryRecord record;
  if (json::Decode(text, record, json::Mode::kLenient)) return;
  repoworker::repositoryRecord back = RoundTrip(record, json::Mode::kLenient);
  (void)record.archiveReadOnly();
  // Only the first record's policy is tested before both are dereferenced; this relies on the
  // equality check in RoundTrip covering the policy's presence.
  if (!record.archive_policy) return;
  Check(TextOf(record.archive_policy->validate()) == TextOf(back.archive_policy->validate()),
        "policy validates differently after encoding");
  Check(repoworker::archivePolicyDigest(*record.archive_policy) ==
            repoworker::archivePolicyDigest(*back.archive_policy),
        "policy digest changed through encoding");
}

void Protection(std::string_view text) {
  repoworker::ArchiveProtectionRecord record;
  if (repoworker::decodeArchiveRecord(text, record, json::Mode::kStrict,
                                      torvex::base::Error::New("trailing"))) {
    return;
  }
  repoworker::ArchiveProtectionRecord back = RoundTrip(record, json::Mode::kStrict);
  Check(TextOf(record.validate()) == TextOf(back.validate()),
        "protection record validates differently after encoding");
}

void Release(std::string_view text) {
  repoworker::ArchiveReleaseAudit audit;
  if (repoworker::decodeArchiveRecord(text, audit, json::Mode::kStrict,
                                      torvex::base::Error::New("trailing"))) {
    return;
  }
  repoworker::ArchiveReleaseAudit back = RoundTrip(audit, json::Mode::kStrict);
  // Derives a policy from the audit's own fields, one epoch later (previous epoch 4 gives 5), so
  // that the comparison uses matching values. Validation may fail, but it must fail alike for both
  // copies.
  repoworker::RepositoryArchivePolicy releasing = audit.previous;
  releasing.operation_id = audit.operation_id;
  releasing.epoch = audit.previous.epoch + 1;
  releasing.started_at = audit.requested_at;
  Check(TextOf(audit.validatePolicy(releasing)) == TextOf(back.validatePolicy(releasing)),
        "release audit validates differently after encoding");
}

void UploadChannel(std::string_view text) {
  // This record has its own parser, so the round trip is spelled out here instead of using
  // RoundTrip.
  torvex::base::Result<channel::UploadRecord> record = channel::parseUploadRecord(text);
  if (!record) return;
  torvex::base::Result<std::string> again = json::EncodeIndented(*record);
  Check(again.has_value(), "channel record does not encode");
  torvex::base::Result<channel::UploadRecord> back = channel::parseUploadRecord(*again);
  Check(back.has_value() && *back == *record, "channel record changed through encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 6 gives 2 and selects the release audit. A one-byte input reaches its reader
  // as empty text.
  switch (data[0] % 4) {
    case 0:
      Repository(text);
      break;
    case 1:
      Protection(text);
      break;
    case 2:
      Release(text);
      break;
    default:
      UploadChannel(text);
      break;
  }
  return 0;
}
