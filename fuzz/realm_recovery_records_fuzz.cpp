// Feeds arbitrary bytes, chosen by the first byte, to the readers of the
// realm removal record and mail job and of the recovery manifest and key.
// Whatever a reader accepts must encode, read back to the same record and
// pass the same checks again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/recovery_keys.hpp"
#include "pkg/repoworker/recovery_manifest.hpp"

namespace {

namespace json = torvex::base::json;
namespace repoworker = torvex::repoworker;

// The abort is what makes libFuzzer report the input as a failure; a message alone would let the
// run go on.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "realm_recovery_records_fuzz: %s\n", what);
    std::abort();
  }
}

// The reader is passed as a callable, so that one which needs more than the text can be wrapped in
// a lambda, as Removal does. The records are compared by value, and the encoded text may differ
// from the input.
template <class T, class Reader>
void RoundTrip(const T& value, const Reader& read) {
  torvex::base::Result<std::string> text = json::EncodeIndented(value);
  Check(text.has_value(), "accepted record does not encode");
  torvex::base::Result<T> back = read(*text);
  Check(back.has_value(), "encoded record is refused");
  Check(*back == value, "record changed through encoding");
}

// The record reader wants an operation id besides the text. A lenient first decode takes that id
// from the input itself, and text it cannot decode goes no further.
void Removal(std::string_view text) {
  repoworker::RealmRemovalRecord probe;
  if (json::Decode(text, probe, json::Mode::kLenient)) return;
  // Binds the probe's id, so the first reading and the one inside RoundTrip are held to the same
  // operation.
  auto read = [&](std::string_view t) {
    return repoworker::decodeRealmRemovalRecord(t, probe.operation_id);
  };
  torvex::base::Result<repoworker::RealmRemovalRecord> record = read(text);
  if (!record) return;
  (void)repoworker::validateScope(record->scope);
  RoundTrip(*record, read);
}

// The rendered message is dropped: a job may fail to render, and only a crash counts there.
void Mail(std::string_view text) {
  torvex::base::Result<repoworker::RealmRemovalMailJob> job = repoworker::decodeRealmRemovalMail(text);
  if (!job) return;
  RoundTrip(*job, repoworker::decodeRealmRemovalMail);
  (void)repoworker::RenderRealmRemovalMail("torvex@example.org", "example.org", *job);
}

void Manifest(std::string_view text) {
  torvex::base::Result<repoworker::RecoveryManifest> m = repoworker::decodeRecoveryManifest(text);
  if (!m) return;
  RoundTrip(*m, repoworker::decodeRecoveryManifest);
  // Only the number of archives is compared, not their order.
  Check(repoworker::SortedRecoveryArchives(m->archives).size() == m->archives.size(),
        "sorting changed the archive count");
}

void Key(std::string_view text) {
  torvex::base::Result<repoworker::RecoveryKeyRecord> k = repoworker::decodeRecoveryKey(text);
  if (!k) return;
  RoundTrip(*k, repoworker::decodeRecoveryKey);
  torvex::base::Result<std::string> normal = repoworker::normalizeRecoveryPublicKey(k->public_key);
  Check(normal.has_value(), "accepted key does not normalise");
  // Normalising a second time must change nothing. A refusal becomes an empty string, which then
  // differs from any key that is not empty.
  Check(repoworker::normalizeRecoveryPublicKey(*normal).value_or("") == *normal,
        "normalisation is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte only selects the reader and is not part of the text: 0x06 gives 2 and sends the
  // rest to Manifest. A single byte leaves an empty text, which still goes to the chosen reader.
  switch (data[0] % 4) {
    case 0: Removal(text); break;
    case 1: Mail(text); break;
    case 2: Manifest(text); break;
    default: Key(text); break;
  }
  return 0;
}
