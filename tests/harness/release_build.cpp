/*
 * Turns built programs into release files held in memory and publishes them as a signed release.
 * BuildFiles strips and reads each program and adds the two configuration files. PublishRelease
 * then hashes those same bytes into a manifest, signs it and hands everything to the repository in
 * one Commit call. The first error is returned at once, so a failed encoding or signature leaves
 * nothing committed.
 */
#include "tests/harness/release_build.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "internal/serverinstall/manifest/channel.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"

namespace torvex::e2e {
namespace {

base::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("read {}", path));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program without its debugging sections, which are most of a build's
// bytes: with them, each fixture release was a commit of hundreds of
// megabytes that outlasted the tool bound on a loaded machine.
base::Result<std::string> ReadProgram(const std::string& path, const TempTree& scratch) {
  // objcopy writes to a separate file, so the build's own program keeps its debugging sections.
  const std::string stripped = scratch.path() + "/" + base::BasePath(path);
  base::Result<std::string> out = Tool("objcopy", {"--strip-debug", "--", path, stripped});
  if (!out) return base::Fail(out.error());
  return ReadWhole(stripped);
}

}  // namespace

base::Result<std::string> SshdFragment(const std::string& extra) {
  base::Result<std::string> text = ReadWhole(std::string(TORVEX_DIST_DIR) + "/sshd/torvex.conf");
  if (!text) return text;
  return *text + extra;
}

base::Result<std::vector<ReleaseFile>> BuildFiles(const std::vector<BuildProgram>& programs,
                                                  const std::string& fragment_extra) {
  std::vector<ReleaseFile> files;
  base::Result<std::unique_ptr<TempTree>> scratch = TempTree::Make("release-build-");
  if (!scratch) return base::Fail(scratch.error());
  for (const BuildProgram& p : programs) {
    base::Result<std::string> bytes = ReadProgram(p.path, **scratch);
    if (!bytes) return base::Fail(bytes.error());
    ReleaseFile f;
    // The name comes from the target and not from the path on disk:
    // "{libexec_dir}/torvex/torvex-mail" gives "bin/torvex-mail". Targets must therefore differ in
    // their last component, or one would replace the other in the commit map.
    f.source = "bin/" + base::BasePath(p.target);
    f.target = p.target;
    f.kind = "binary";
    f.mode = p.mode;
    f.group = p.group;
    f.content = std::move(*bytes);
    files.push_back(std::move(f));
  }
  base::Result<std::string> fragment = SshdFragment(fragment_extra);
  if (!fragment) return base::Fail(fragment.error());
  base::Result<std::string> capacity = ReadWhole(std::string(TORVEX_DIST_DIR) + "/capacity-alerts.example.json");
  if (!capacity) return base::Fail(capacity.error());
  // Filled by position in the member order of ReleaseFile. All members are strings, so reordering
  // that struct would still compile and silently mix up the values.
  files.push_back({"conf/torvex.conf", "{sshd_conf_dir}/torvex.conf", "file", "0644", "root", "root",
                   std::move(*fragment)});
  files.push_back({"conf/capacity-alerts.example.json", "{sysconf_dir}/capacity-alerts.example.json",
                   "file", "0644", "root", "root", std::move(*capacity)});
  return files;
}

base::Error PublishRelease(ReleaseRepository& repo, const SignifyKeyFiles& key, const ReleaseSpec& spec,
                           bool channel) {
  namespace mf = serverinstall::manifest;
  mf::Manifest m;
  m.schema_version = 2;
  m.release_id = spec.id;
  m.platform = "linux-amd64";
  m.sequence = spec.sequence;
  m.security_epoch = 1;
  const std::string base = "releases/" + spec.id + "/linux-amd64/";
  std::map<std::string, std::string> commit;
  for (const ReleaseFile& f : spec.files) {
    // The hash is taken from the very content that is committed on the next line, so manifest and
    // payload agree.
    m.files.push_back({f.source, f.target, f.kind, f.mode, f.owner, f.group, base::Sha256Hex(f.content)});
    commit[base + f.source] = f.content;
  }
  mf::ConfigContract server;
  server.name = "server";
  server.path = "/etc/torvex/server.json";
  server.default_changed = {{"schema", "torvex.server-toolchain/v1", "torvex.server-toolchain/v2"}};
  m.configs = {server};
  for (const std::string& o : spec.orphans) m.orphans.push_back({o, "no longer shipped"});
  base::Result<std::string> text = base::json::EncodeIndented(m);
  if (!text) return text.error();
  // The newline is added before signing, because the signature has to cover the exact bytes that
  // are stored.
  commit[base + "manifest.json"] = *text + "\n";
  base::Result<std::string> sig = repo.Sign(key, commit[base + "manifest.json"]);
  if (!sig) return sig.error();
  commit[base + "manifest.json.sig"] = *sig;
  if (channel) {
    mf::Channel c;
    c.schema_version = 1;
    c.release_id = spec.id;
    // "{platform}" stays in the text as a placeholder. For the id "1.2.0" the channel names
    // releases/1.2.0/{platform}/manifest.json, while the manifest itself is committed below
    // releases/1.2.0/linux-amd64/. The sequence and security epoch repeat the manifest's values.
    c.manifest = "releases/" + spec.id + "/{platform}/manifest.json";
    c.sequence = spec.sequence;
    c.security_epoch = 1;
    base::Result<std::string> ctext = base::json::EncodeIndented(c);
    if (!ctext) return ctext.error();
    commit["channels/stable.json"] = *ctext + "\n";
    base::Result<std::string> csig = repo.Sign(key, commit["channels/stable.json"]);
    if (!csig) return csig.error();
    commit["channels/stable.json.sig"] = *csig;
  }
  return repo.Commit(commit);
}

}  // namespace torvex::e2e
