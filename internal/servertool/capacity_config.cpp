/*
 * Reads and checks the operator's capacity settings, and separately derives a list of labelled
 * paths from the server configuration. Loading applies the file rules, reads a bounded number of
 * bytes and hands them to the decoder, which stops at the first broken rule, so the order of its
 * checks decides which error the caller sees. The derived list does not contain the extra paths
 * from the settings.
 */
#include "internal/servertool/capacity_config.hpp"

#include <cstdlib>

#include "base/mailbox.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "pkg/alertchannel/snapshot.hpp"
#include "pkg/serverconfig/secret.hpp"

namespace torvex::servertool {

namespace {

bool BareMailbox(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) return false;
  base::Result<base::Mailbox> mailbox = base::ParseMailbox(text);
  return mailbox && mailbox->address == text;
}

// Labels become incident text, which admits no control character.
bool ValidLabel(const std::string& label) {
  // The limit counts bytes, not characters, so an accented letter in UTF-8 uses two of the 64.
  return label.size() <= kMaxCapacityLabelBytes && alertchannel::ValidText(label);
}

}  // namespace

base::Result<capacityConfig> decodeCapacityConfig(std::string_view bytes) {
  capacityConfig config;
  base::Result<std::size_t> end = base::json::DecodeFirst(bytes, config);
  if (!end) return base::Fail(end.error());
  // Decoding stops after the first JSON value, so a second one, as in "{...}{}", is noticed only
  // by looking at the tail.
  if (base::json::InspectTail(bytes, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("trailing capacity configuration"));
  }
  // A member left out keeps its empty default, so a missing schema fails here as a wrong one does.
  if (config.schema != kCapacityConfigSchema || !base::IsAbsolute(config.state_dir) ||
      config.paths.size() > kMaxExtraCapacityPaths) {
    return base::Fail(base::Error::New("invalid capacity configuration"));
  }
  // The parse is only a test of the form; the configuration keeps the text, upper case included.
  if (base::Result<base::Uuid> id = base::ParseUuid(config.realm_id); !id) {
    return base::Fail(id.error());
  }
  if (!BareMailbox(config.admin_email)) {
    return base::Fail(base::Error::New("capacity admin_email must be a mailbox address"));
  }
  // Labels are not compared with each other, so duplicates pass.
  for (const storagewatch::Path& extra : config.paths) {
    if (!ValidLabel(extra.label) || !base::IsAbsolute(extra.path)) {
      return base::Fail(base::Error::New("invalid extra capacity path"));
    }
  }
  // Thresholds left out keep their defaults, so a single changed value is checked against the
  // default ones.
  if (base::Error err = config.policy.Validate()) return base::Fail(err);
  return config;
}

base::Result<capacityConfig> loadCapacityConfig(const std::string& path) {
  // The file names the state directory that root writes into.
  if (base::Error err = serverconfig::requireRegularNotWritable(path)) return base::Fail(err);
  // A longer file is cut at the limit, not refused for its length; an object that closes beyond it
  // fails as incomplete JSON.
  base::Result<std::string> bytes = serverconfig::ReadCheckedFile(
      path, kCapacityConfigReadLimit, serverconfig::CheckRegularNotWritable);
  if (!bytes) return base::Fail(bytes.error());
  return decodeCapacityConfig(*bytes);
}

std::string LookupEnv(const std::string& name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<storagewatch::Path> capacityPaths(const serverconfig::Config& config,
                                              const EnvLookup& env) {
  const serverconfig::RepositoryFile& repos = config.Repositories;
  const activation::Config& act = config.Activation;
  std::string temporary = env("TMPDIR");
  if (temporary.empty()) temporary = "/tmp";
  // These eight entries are listed even when their setting is empty, unlike the optional ones that
  // follow. Sessions fall back to a directory under the activation root.
  std::vector<storagewatch::Path> out = {
      {"repositories", repos.Root},
      {"operations", repos.ResultsRoot},
      {"onboarding", config.Root},
      {"activation", act.Root},
      {"sessions", act.SessionRoot.empty() ? act.Root + "/sessions" : act.SessionRoot},
      {"service-repo", act.ServiceRepository},
      {"service-wc", act.ServiceWorkingCopy},
      {"temporary", temporary},
  };
  auto optional = [&out](const char* label, std::string path) {
    if (!path.empty()) out.push_back({label, std::move(path)});
  };
  optional("vadir", repos.EffectiveVadirRoot());
  optional("mobile-temp", config.Mobile.TempRoot);
  optional("deleted", repos.DeletionArchiveRoot);
  optional("rotated", repos.RotationArchiveRoot);
  optional("load-spool", repos.LoadSpoolRoot);
  // The effective roots can be defaults derived from the results root, so the switch is tested
  // first; otherwise a disabled feature would still add paths.
  if (config.PublicShares.Enabled) {
    optional("public-state", config.PublicShares.EffectiveStateRoot(repos.ResultsRoot));
    optional("public-staging", config.PublicShares.EffectiveAuthorityStagingRoot());
  }
  if (config.Upload.Enabled()) {
    optional("upload", config.Upload.IntakeRoot);
    optional("upload-trash", config.Upload.EffectiveTrashRoot(repos.ResultsRoot));
  }
  return out;
}

}  // namespace torvex::servertool
