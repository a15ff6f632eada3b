// The archive format declaration of a manifest and the digest that binds it
// to the rest of the manifest.
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"
#include "internal/serverinstall/manifest/values.hpp"

namespace torvex::serverinstall::manifest {
namespace {

// Every text of a record made valid UTF-8, each invalid byte becoming
// U+FFFD, as decoding a published document would have made it; the digest
// is then the same for a record built in memory and for its publication.
void ReplaceInvalidUtf8(std::string& text) {
  if (!base::ValidUtf8(text)) text = base::ToValidUtf8(text);
}
// Integers hold no text; this empty overload lets the walk over a record visit every member
// without telling types apart.
template <base::json::IntegerType T>
void ReplaceInvalidUtf8(T&) {}
// Declared ahead of the record overload, whose body calls them for nested members. Ordinary lookup
// in a template sees only what is declared before it, and the unnamed namespace is not searched
// through the argument types.
template <class T>
void ReplaceInvalidUtf8(std::vector<T>& list);
template <class T>
void ReplaceInvalidUtf8(std::optional<T>& value);
template <base::json::RecordType T>
void ReplaceInvalidUtf8(T& record) {
  // Each member descriptor carries a pointer to a member; the fold calls the matching overload on
  // each listed field, so members absent from json_members stay untouched.
  std::apply([&](const auto&... m) { (ReplaceInvalidUtf8(record.*m.field), ...); },
             T::json_members());
}
template <class T>
void ReplaceInvalidUtf8(std::vector<T>& list) {
  for (T& element : list) ReplaceInvalidUtf8(element);
}
template <class T>
void ReplaceInvalidUtf8(std::optional<T>& value) {
  if (value) ReplaceInvalidUtf8(*value);
}

constexpr std::string_view kLinux = "linux-amd64";
constexpr std::string_view kOpenBSD = "openbsd-amd64";

// The executables every archive-capable bundle installs immutable.
constexpr std::array<std::string_view, 16> kImmutableExecutables = {
    "{sbin_dir}/torvex-admin",
    "{sbin_dir}/torvex-operation",
    "{sbin_dir}/torvex-install",
    "{sbin_dir}/torvex-rotate",
    "{libexec_dir}/torvex/torvex-onboard",
    "{libexec_dir}/torvex/torvex-bootstrap-entry",
    "{libexec_dir}/torvex/torvex-mail",
    "{libexec_dir}/torvex/torvex-entry",
    "{libexec_dir}/torvex/torvex-worker",
    "{libexec_dir}/torvex/torvex-service-wc-corrector",
    "{libexec_dir}/torvex/torvex-client-entry",
    "{libexec_dir}/torvex/torvex-mobile-v1",
    "{libexec_dir}/torvex/torvex-recovery-entry",
    "{libexec_dir}/torvex/torvex-public-authority",
    "{libexec_dir}/torvex/torvex-links",
    "{libexec_dir}/torvex/torvex-serving-state",
};

// Any platform but Linux gets the OpenBSD path, so callers must have rejected other platforms
// first.
std::string_view PlatformLoginHelper(std::string_view platform) {
  return platform == kLinux ? "{libexec_dir}/torvex/torvex-ssh-auth"
                            : "/usr/libexec/auth/login_-torvex";
}

// Relies on the same earlier platform check as the login helper.
std::vector<std::string_view> StartupComponents(std::string_view platform) {
  if (platform == kLinux) return {"{libexec_dir}/torvex/pam_torvex_tunnel.so"};
  return {"/etc/rc.d/torvex_public_authority", "/etc/rc.d/torvex_links"};
}

// Octal permission text within 12 bits.
std::optional<unsigned> ParseMode(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  unsigned mode = 0;
  for (char c : t) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the value never exceeds 07777 * 8 + 7 = 32767 and a long text
    // cannot overflow. "17777" reaches 8191 and is refused.
    if (mode > 07777) return std::nullopt;
  }
  return mode;
}

// Compares the exact text, which is enough once CheckTargets has established canonical, unique
// targets. The pointer refers into the given list and is null if nothing matches; both predicates
// below accept null.
const File* FindTarget(const std::vector<File>& files, std::string_view target) {
  for (const File& f : files) {
    if (f.target == target) return &f;
  }
  return nullptr;
}

bool ImmutableExecutable(const File* f) {
  if (f == nullptr || f->kind != "binary") return false;
  std::optional<unsigned> mode = ParseMode(f->mode);
  // The owner must be able to read and execute, and nobody may write. 0555 passes, 0755 fails on
  // the owner's write bit and 0455 on the missing execute bit.
  return mode && (*mode & 0500) == 0500 && (*mode & 0222) == 0;
}

bool ProtectedStartup(const File* f, std::string_view platform) {
  if (f == nullptr || f->kind != "file" || f->owner != "root") return false;
  std::optional<unsigned> mode = ParseMode(f->mode);
  if (!mode || (*mode & 0022) != 0 || (*mode & 0400) == 0) return false;
  // Linux needs only an owner-readable file that group and others cannot write, so 0644 passes.
  // OpenBSD startup entries must also be executable and writable by nobody, so there 0644 and 0755
  // both fail.
  return platform != kOpenBSD || ((*mode & 0500) == 0500 && (*mode & 0222) == 0);
}

base::Error CheckTargets(const Manifest& m) {
  std::set<std::string_view> seen;
  std::set<std::string> removed;
  // Orphan targets are cleaned before comparison, so " {sbin_dir}/./torvex-admin" still collides
  // with "{sbin_dir}/torvex-admin". The set owns its strings because the cleaned path is a
  // temporary.
  for (const Orphan& o : m.orphans) removed.insert(base::CleanPath(base::TrimSpace(o.target)));
  for (const File& f : m.files) {
    // File targets are refused, not repaired: a text that trimming or cleaning would change, such
    // as a doubled slash, is an error.
    if (f.target != base::TrimSpace(f.target) || base::CleanPath(f.target) != f.target ||
        !ValidTarget(f.target)) {
      return base::Errorf("archive bundle has a noncanonical target {}", base::quote(f.target));
    }
    if (!seen.insert(f.target).second) {
      return base::Errorf("archive bundle duplicates target {}", base::quote(f.target));
    }
    if (removed.contains(f.target)) {
      return base::Errorf("archive bundle also removes target {}", base::quote(f.target));
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> Manifest::ArchivePayloadSHA256() const {
  // Works on a copy, so neither the reset nor the text replacement reaches the manifest itself.
  Manifest payload = *this;
  // The declaration holds the digest, so it cannot be part of what is digested.
  payload.archive_formats.reset();
  ReplaceInvalidUtf8(payload);
  // The escaping mode is part of the digest's definition: changing it alters the digest of any
  // manifest containing "<", ">" or "&".
  base::Result<std::string> text = base::json::EncodeCompact(payload, base::json::Html::kEscape);
  if (!text) return base::Fail(text.error());
  return base::Sha256Hex(*text);
}

// A manifest without a declaration passes with no further checks. Otherwise the first broken rule
// is reported, and the later steps rely on the platform and target checks before them.
base::Error Manifest::ValidateArchiveFormats() const {
  if (!archive_formats) return {};
  const ArchiveFormats& a = *archive_formats;
  if (a.schema != "torvex.archive-bundle-formats/v1" ||
      a.runtime != "torvex.archive-protection/v1" ||
      a.policy != "torvex.repository-archive-policy/v1" ||
      a.admission != "torvex.archive-admission/v1" ||
      a.release_audit != "torvex.archive-admin-release/v1") {
    return base::Error::New("archive bundle declares unsupported protection formats");
  }
  base::Result<std::string> digest = ArchivePayloadSHA256();
  // A failed encoding is reported as a mismatch too. The comparison is case-sensitive, so the same
  // digest in capitals does not match.
  if (!digest || *digest != a.payload_sha256) {
    return base::Error::New("archive bundle declaration does not match the complete manifest");
  }
  if (platform != kLinux && platform != kOpenBSD) {
    return base::Error::New("archive bundle platform is not supported");
  }
  if (base::Error err = CheckTargets(*this)) return err;

  // The 16 common entries plus the platform's login helper make 17 required executables.
  std::vector<std::string_view> executables(kImmutableExecutables.begin(),
                                            kImmutableExecutables.end());
  executables.push_back(PlatformLoginHelper(platform));
  for (std::string_view target : executables) {
    // A missing entry and one with the wrong kind or mode give the same error, naming the first
    // such target in list order.
    if (!ImmutableExecutable(FindTarget(files, target))) {
      return base::Errorf("archive bundle lacks an immutable executable component {}", target);
    }
  }
  for (std::string_view target : StartupComponents(platform)) {
    if (!ProtectedStartup(FindTarget(files, target), platform)) {
      return base::Errorf("archive bundle lacks a protected startup component {}", target);
    }
  }
  return {};
}

}  // namespace torvex::serverinstall::manifest
