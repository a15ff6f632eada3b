// alert publish: the operator sets or resolves one incident of one realm's
// alert snapshot. Runs inside the storage write gate as a writer.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/serveralerts/publisher.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "internal/servertool/profile.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// The command table in admin_commands.cpp repeats this text for "alert publish", so a change to
// the flags has to be made in both places as well as in the flag table.
constexpr std::string_view kAlertSynopsis =
    "--realm UUID --key KEY --text MESSAGE [--severity warning] [--resolve]";
constexpr std::string_view kAlertRealmSynopsis = "--realm UUID --key KEY --text MESSAGE";
constexpr std::string_view kAlertPromises = "stdio rpath wpath cpath fattr flock proc exec";

int fail(std::ostream& err, std::string_view label, const base::Error& error, int status) {
  talk::WriteDiagnostic(err, label, error);
  return status;
}

std::string TemporaryDirectory() {
  std::string tmp = LookupEnv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

}  // namespace

// Flags are checked first, then the sandbox is narrowed to the paths the configuration names, and
// after that the realm record, the activation store and the repository are used. Bad flags and a
// realm without a record both end with the usage status, so a script cannot tell those two apart
// by the number alone.
int runAdminAlertPublish(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"alert publish"};
  prepareAdminFlags(flags, err);
  adminFlagValues values = defineAdminFlags(flags, "alert publish");
  base::Error parsed = flags.parse(args);
  // These lookups rely on defineAdminFlags having filled the entry, so each name needs a row of
  // the same type under "alert publish" in the flag table. The references read the parsed values,
  // or the defaults where a flag was not given.
  const std::string& realm = *values.text["realm"];
  const std::string& key = *values.text["key"];
  const std::string& text = *values.text["text"];
  const std::string& severity = *values.text["severity"];
  const bool resolve = *values.boolean["resolve"];
  if (parsed || !flags.args().empty() || key.empty() || text.empty()) {
    return adminUsage(err, flags, kAlertSynopsis);
  }
  // The realm becomes part of a file name further down, so its form is settled before any path is
  // built from it.
  if (!base::ParseUuid(realm)) return adminUsage(err, flags, kAlertRealmSynopsis);

  if (base::Error e = sandboxBegin(kAlertPromises)) {
    return fail(err, "alert sandbox", e, base::kExitSoftware);
  }
  base::Result<serverconfig::Config> config =
      serverconfig::LoadFor(config_path, serverconfig::SecretActivation);
  if (!config) return fail(err, "alert config", config.error(), base::kExitConfig);

  const std::string svnlook = config->Repositories.EffectiveSVNLookBinary();
  const std::string svnmucc = config->Repositories.EffectiveSVNMuccBinary();
  // The configuration had to be loaded first because it supplies these paths. The two Subversion
  // programs get read and execute rights, and the temporary directory gets write rights.
  obsandbox::Profile profile =
      repositoryProfile(config->Root, kAdminAlertAccess, config->Activation, "", "", "");
  profile.Paths.push_back({"alert-svnlook", svnlook, "rx"});
  profile.Paths.push_back({"alert-svnmucc", svnmucc, "rx"});
  profile.Paths.push_back({"alert-temp", TemporaryDirectory(), "rwc"});
  if (base::Error e = sandboxApplyForExec(profile, obsandbox::kExecPromises)) {
    return fail(err, "alert sandbox", e, base::kExitSoftware);
  }

  const std::string record = base::JoinPath(config->Activation.ServiceWorkingCopy,
                                            "admin/realms/" + realm + ".json");
  struct stat st {};
  // For realm R this looks at admin/realms/R.json below the service working copy. Whatever makes
  // stat fail, the command stops here, before anything is published.
  if (::stat(record.c_str(), &st) != 0) {
    return fail(err, "alert recipient realm", base::SystemError("stat " + record, errno),
                base::kExitUsage);
  }

  base::Result<activation::Manager> manager = activation::New(nullptr, config->Activation);
  if (!manager) return fail(err, "alert activation", manager.error(), base::kExitConfig);
  // The operator's command may wait for the activation store as long as it takes.
  if (base::Error e = manager->RefreshAlertAccess(base::Background())) {
    return fail(err, "alert access", e, base::kExitSoftware);
  }

  const std::string status(resolve ? alertchannel::kStatusResolved : alertchannel::kStatusActive);
  const serveralerts::Publisher publisher{config->Activation.ServiceRepository, svnlook, svnmucc, ""};
  // The 30 seconds start after the access refresh, so a long wait for the activation store takes
  // nothing from the time for publishing.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::Result<bool> changed = publisher.Publish(ctx, realm, key, severity, status, text);
  cancel();
  if (!changed) return fail(err, "alert publish", changed.error(), base::kExitSoftware);

  // A publication that altered nothing is still a success: it prints changed=false and exits with
  // 0.
  out << "alert " << status << " (changed=" << (*changed ? "true" : "false") << ")\n";
  out.flush();
  // The stream is tested after the flush, so a failed write of buffered text counts too. By then
  // the alert is already published, and a failure status here does not undo it.
  return out ? base::kExitOK : base::kExitSoftware;
}

}  // namespace torvex::servertool
