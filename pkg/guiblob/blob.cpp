#include "pkg/guiblob/blob.hpp"

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace torvex::guiblob {
namespace {

constexpr std::string_view kErrSizeOrEncoding = "invalid GUI blob size or encoding";
constexpr std::string_view kErrEnvelope = "GUI blob exceeds transport envelope";
constexpr std::string_view kErrVersion = "invalid GUI blob version";
constexpr std::string_view kErrRealm = "invalid GUI blob realm";
constexpr std::string_view kErrUnversioned = "unversioned GUI blob";

base::Error Fail(std::string_view text) { return base::Error::New(std::string(text)); }

// The rules of a write; a state is measured as the write of its version.
base::Error ValidateWrite(const Write& write) {
  if (write.data.size() > kMaxDataBytes || !base::ValidUtf8(write.data)) {
    return Fail(kErrSizeOrEncoding);
  }
  // The envelope is the compact encoding with HTML characters escaped,
  // which is what travels; measure exactly that.
  base::Result<std::string> envelope = base::json::EncodeCompact(write, base::json::Html::kEscape);
  if (!envelope || envelope->size() > kMaxEnvelopeBytes) return Fail(kErrEnvelope);
  if (!write.expected.empty() && !base::ParseUuid(write.expected)) return Fail(kErrVersion);
  return {};
}

}  // namespace

base::Error Write::Validate() const { return ValidateWrite(*this); }

base::Error State::Validate() const {
  if (!base::ParseUuid(realm_id)) return Fail(kErrRealm);
  if (version.empty() && !data.empty()) return Fail(kErrUnversioned);
  return ValidateWrite(Write{version, data});
}

}  // namespace torvex::guiblob
