// A complete archive-capable bundle manifest for tests, and its seal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/serverinstall/manifest/manifest.hpp"

namespace torvex::serverinstall::manifest::testing {

// Builds manifests that tests can hold up against the archive rules: Bundle lists the payload
// files, and Seal then adds the format declaration with a digest over them. The sixteen
// executables here go into the bundle whatever the platform, and Bundle adds the platform's own
// files through Entry. Call Seal after the last change to the manifest, because the stored digest
// describes the content at that moment and a later edit leaves it stale.
inline const std::vector<std::string> kExecutables = {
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

// The source is the target's last path component below payload/, so "{sbin_dir}/torvex-admin"
// gives "payload/torvex-admin". A target without a slash is used whole, since npos + 1 wraps to 0.
inline File Entry(const std::string& target, std::string kind, std::string mode) {
  File f;
  f.source = "payload/" + target.substr(target.rfind('/') + 1);
  f.target = target;
  f.kind = std::move(kind);
  f.mode = std::move(mode);
  f.owner = "root";
  f.group = "wheel";
  f.sha256 = std::string(64, 'c');
  return f;
}

// Sets the declaration with the digest of the manifest as it now stands.
inline void Seal(Manifest& m) {
  // Replaces a declaration already present, so a test that wants a different format name must set
  // it after sealing; the digest leaves the declaration out and stays valid.
  m.archive_formats = ArchiveFormats{"torvex.archive-bundle-formats/v1",
                                     "torvex.archive-protection/v1",
                                     "torvex.repository-archive-policy/v1",
                                     "torvex.archive-admission/v1",
                                     "torvex.archive-admin-release/v1", ""};
  base::Result<std::string> digest = m.ArchivePayloadSHA256();
  // A failure returns from Seal alone, and the caller runs on with an empty payload_sha256.
  ASSERT_TRUE(digest) << digest.error().text();
  m.archive_formats->payload_sha256 = *digest;
}

// A complete archive-capable bundle for the platform, not yet sealed.
inline Manifest Bundle(const std::string& platform) {
  Manifest m;
  m.schema_version = 2;
  m.release_id = "r9";
  m.platform = platform;
  m.sequence = 9;
  m.security_epoch = 3;
  for (const std::string& t : kExecutables) m.files.push_back(Entry(t, "binary", "0555"));
  // A platform name other than "linux-amd64" takes the second set: 18 files on Linux, 19
  // otherwise.
  if (platform == "linux-amd64") {
    m.files.push_back(Entry("{libexec_dir}/torvex/torvex-ssh-auth", "binary", "0500"));
    m.files.push_back(Entry("{libexec_dir}/torvex/pam_torvex_tunnel.so", "file", "0644"));
  } else {
    m.files.push_back(Entry("/usr/libexec/auth/login_-torvex", "binary", "0555"));
    m.files.push_back(Entry("/etc/rc.d/torvex_public_authority", "file", "0555"));
    m.files.push_back(Entry("/etc/rc.d/torvex_links", "file", "0500"));
  }
  return m;
}

}  // namespace torvex::serverinstall::manifest::testing
