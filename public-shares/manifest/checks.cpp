/*
 * Checks single declared values and the recipient list, returning an empty error on success and
 * the first failure otherwise. Nothing is rewritten: values are normalized only for comparison.
 */
#include "public-shares/manifest/checks.hpp"

#include <set>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::manifest {

namespace {
constexpr std::size_t kMaxRecipientBytes = 254;
}  // namespace

base::Error validUUID(std::string_view label, std::string_view value) {
  if (base::IsCanonicalUuid(value)) return {};
  return base::Errorf("{}: not a UUID", label);
}

base::Error validSlug(std::string_view declared) {
  // A slug the normaliser refuses keeps that reason; one it would alter is refused as well, so the
  // declared text and the normal form are the same string afterwards.
  base::Result<std::string> normal = slug::Normalize(declared);
  if (!normal) return base::Wrapf(normal.error(), "slug: {}");
  if (*normal != declared) return base::Error::New("slug must already be normalized");
  return {};
}

base::Error validRecipient(std::size_t index, std::string_view value) {
  const std::string_view address = base::TrimSpace(value);
  if (address.empty() || address.size() > kMaxRecipientBytes) {
    return base::Errorf("recipients[{}]: empty", index);
  }
  const std::size_t at = address.find('@');
  // Exactly one "@" with text on both sides is required: "@b" fails at position 0, "a@" at the
  // last position, and a second "@" is found by searching on from the first.
  if (at == std::string_view::npos || at == 0 || at == address.size() - 1 ||
      address.find('@', at + 1) != std::string_view::npos) {
    return base::Errorf("recipients[{}]: not an e-mail address", index);
  }
  // The explicit length keeps the NUL inside the set; a plain C string would end there and lose
  // "," and ";".
  if (address.find_first_of(std::string_view(" \t\r\n\0,;", 8)) != std::string_view::npos) {
    return base::Errorf("recipients[{}]: contains a forbidden character", index);
  }
  return {};
}

base::Error validRecipients(const std::vector<std::string>& recipients, std::string_view too_many,
                            std::string_view duplicate) {
  if (recipients.size() > kMaxRecipients) return base::Error::New(std::string(too_many));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (base::Error err = validRecipient(i, recipients[i])) return err;
    if (!seen.insert(base::ToLower(base::TrimSpace(recipients[i]))).second) {
      return base::Error::New(std::string(duplicate));
    }
  }
  return {};
}

}  // namespace torvex::publicshares::manifest
