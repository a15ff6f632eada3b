/*
 * Finds the manifest of the release to install and decides whether its age is acceptable. A given
 * release ID leads straight to its manifest; without one, the channel document is fetched first
 * and names the manifest. Both kinds of document go through the same signature check before they
 * are parsed, and the manifest must then match the expected release and the local platform. The
 * freshness check is a separate step, which compares the resolved manifest with the installation
 * state.
 */
#include <fmt/format.h>

#include <string>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/releaseenvelope/signify.hpp"
#include "internal/serverinstall/manifest/channel.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

base::Error Runner::verifyDocument(const base::Context& ctx, const std::string& path,
                                   std::string_view bytes) const {
  // Without a key nothing can be verified, so this ends in an error and not in a skipped check; it
  // comes before the signature is fetched.
  if (Config->SignifyPubkey.empty()) {
    return base::Errorf("{}: verify_signature enabled but no release key in this build", path);
  }
  base::Result<std::string> signature = Fetcher->Cat(ctx, path + ".sig");
  if (!signature) return base::Wrapf(signature.error(), "{}: fetch signature: {}", path);
  if (base::Error err =
          releaseenvelope::VerifySignifySignature(Config->SignifyPubkey, bytes, *signature)) {
    return base::Wrapf(err, "{}: signature verification failed: {}", path);
  }
  *Out << "SIGNATURE OK " << path << "\n";
  return {};
}

base::Result<manifest::Manifest> Runner::fetchSignedManifest(const base::Context& ctx,
                                                             const std::string& path,
                                                             std::string_view release_id) const {
  base::Result<std::string> bytes = Fetcher->Cat(ctx, path);
  if (!bytes) return base::Fail(bytes.error());
  // The signature covers the raw bytes, so they are checked exactly as fetched, and no unverified
  // text reaches the parser.
  if (base::Error err = verifyDocument(ctx, path, *bytes)) return base::Fail(err);
  base::Result<manifest::Manifest> m = manifest::Parse(*bytes);
  if (!m) return m;
  // A valid signature only shows that the key holder signed the document. Another release's signed
  // manifest stored under this path would pass it and is caught here.
  if (!release_id.empty() && m->release_id != release_id) {
    return base::Fail(base::Errorf("manifest release_id {} does not match requested {}",
                                   base::quote(m->release_id), base::quote(release_id)));
  }
  if (m->platform != Config->Platform) {
    return base::Fail(base::Errorf("manifest platform {} does not match local {}",
                                   base::quote(m->platform), base::quote(Config->Platform)));
  }
  // BasePath is the manifest's directory without outer slashes:
  // "releases/r8/linux-amd64/manifest.json" gives "releases/r8/linux-amd64", and a path without a
  // slash gives an empty string.
  std::string_view dir = path;
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  m->BasePath = std::string(dir);
  return m;
}

base::Result<manifest::Manifest> Runner::ResolveManifest(const base::Context& ctx,
                                                         std::string_view release_id) const {
  // The platform becomes part of repository paths below, so a value such as "linux/amd64" is
  // refused before any path is built.
  if (!manifest::ValidIdentifier(Config->Platform)) {
    return base::Fail(base::Errorf("invalid platform {}", base::quote(Config->Platform)));
  }
  if (!base::IsBlank(release_id)) {
    if (!manifest::ValidIdentifier(release_id)) {
      return base::Fail(base::Errorf("invalid release ID {}", base::quote(release_id)));
    }
    // Trimmed before use, so " r7 " requests "releases/r7/..." and is compared with the manifest
    // as "r7".
    const std::string id(base::TrimSpace(release_id));
    return fetchSignedManifest(ctx, fmt::format("releases/{}/{}/manifest.json", id, Config->Platform),
                               id);
  }
  if (!manifest::ValidIdentifier(Config->Channel)) {
    return base::Fail(base::Errorf("invalid channel name {}", base::quote(Config->Channel)));
  }
  const std::string channel_path = fmt::format("channels/{}.json", Config->Channel);
  base::Result<std::string> bytes = Fetcher->Cat(ctx, channel_path);
  if (!bytes) return base::Fail(bytes.error());
  if (base::Error err = verifyDocument(ctx, channel_path, *bytes)) return base::Fail(err);
  base::Result<manifest::Channel> channel = manifest::ParseChannel(*bytes);
  if (!channel) return base::Fail(channel.error());
  std::string manifest_path = channel->manifest;
  constexpr std::string_view kPlatform = "{platform}";
  // The search goes on behind the inserted text, so what was just put in is not scanned again and
  // the loop always ends.
  for (std::size_t at = 0; (at = manifest_path.find(kPlatform, at)) != std::string::npos;
       at += Config->Platform.size()) {
    manifest_path.replace(at, kPlatform.size(), Config->Platform);
  }
  // Passing the channel's release ID makes the manifest confirm that it is the release the channel
  // announced.
  base::Result<manifest::Manifest> m = fetchSignedManifest(ctx, manifest_path, channel->release_id);
  if (!m) return m;
  // Both documents are signed separately, so each can be genuine while they belong to different
  // states of the channel; differing numbers expose that mix.
  if (channel->sequence != m->sequence || channel->security_epoch != m->security_epoch) {
    return base::Fail(base::Errorf(
        "channel and manifest disagree on release freshness: channel sequence={} epoch={}, "
        "manifest sequence={} epoch={}",
        channel->sequence, channel->security_epoch, m->sequence, m->security_epoch));
  }
  return m;
}

base::Error Runner::checkFreshness(const manifest::Manifest& m, const state::State& st,
                                   const Options& options) const {
  base::Error refusal = st.CheckFreshness(m.sequence, m.security_epoch, m.release_id);
  if (!refusal) return {};
  // Only the rollback kind can be waived. Any other refusal is returned even when the operator
  // allows rollbacks.
  if (refusal.is(state::ErrRollback) && options.AllowRollback) {
    *Out << "[SECURITY] rollback explicitly allowed by operator: " << refusal.text() << "\n";
    return {};
  }
  return refusal;
}

}  // namespace torvex::serverinstall::updater
