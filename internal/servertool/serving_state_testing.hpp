// The serving-state program's test fixture: a configuration, a client
// view and a real FSFS repository with one lock taken with svn.
#pragma once

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "internal/servertool/reservation_projection_worker.hpp"
#include "internal/servertool/server_file_testing.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool::servingstate_testing {

namespace fs = std::filesystem;
using activation::testing::ReadFile;
using activation::testing::WriteFile;

inline constexpr char kClient[] = "3b241101-e2bb-4255-8caf-4136c566a962";
inline constexpr char kRealm[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr char kRepo[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr char kDeleted[] = "16fd2706-8baf-433b-82eb-8c7fada847da";
// Owned by the other realm. The client's view lists it as active while its grant record says
// revoked, so the two sources disagree about it.
inline constexpr char kGranted[] = "9a7b3c4d-1e2f-4a5b-8c6d-7e8f9a0b1c2d";
inline constexpr char kOtherRealm[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The -1 marks a run that has not happened.
struct Answer {
  int status = -1;
  std::string out;
  std::string err;
};

// The program with a fixture configuration, a client view listing one
// active and one deleted repository, and a real FSFS repository holding one
// lock taken with svn.
class ServingStateTest : public ::testing::Test {
 protected:
  // Order matters here: the configuration is completed before it is written out, the repository
  // must exist before the checkout, and the view is stored last, under the service working copy
  // that the records use too.
  void SetUp() override {
    const std::string d = server_.dir();
    const activation::Config& a = server_.config;
    serverconfig::File f = testing::FixtureServerFile(d, a);
    // The configuration names a script inside the test directory instead of the system program, so
    // a test can swap its behaviour later through SetSvnadmin without rewriting the configuration.
    // It is set before Configure, which may therefore still replace it.
    f.Repositories.SVNAdminBinary = svnadmin_ = d + "/svnadmin";
    Configure(f);
    base::Result<std::string> text = base::json::EncodeIndented(f);
    ASSERT_TRUE(text);
    config_path_ = d + "/etc/server.json";
    fs::create_directories(d + "/etc");
    WriteFile(config_path_, *text + "\n", 0644);
    // By default the script hands its arguments unchanged to the real program.
    SetSvnadmin("exec /usr/bin/svnadmin \"$@\"");

    // The repository and its lock.
    repo_ = d + "/repos/" + kRepo;
    fs::create_directories(d + "/repos");
    // Calls the system program directly, so creating the repository does not depend on the script.
    ASSERT_EQ(std::system(("/usr/bin/svnadmin create " + repo_).c_str()), 0);
    const std::string wc = d + "/data-wc";
    // The commit and the lock carry the client id as user name, which makes the client the lock's
    // owner. The path contains a space, and the C++ escape puts a real line feed inside the shell
    // quotes, so the lock comment has two lines; both need proper handling in whatever reads the
    // lock back.
    ASSERT_EQ(std::system(("cd " + d + " && /usr/bin/svn co -q file://" + repo_ + " data-wc && cd data-wc && echo x > 'a b.txt' && /usr/bin/svn add -q 'a b.txt' && /usr/bin/svn ci -q -m init --username " + kClient + " && /usr/bin/svn lock -q -m 'two\nlines' --username " + kClient + " 'a b.txt'").c_str()),
              0);

    clientview::View view;
    view.schema = std::string(clientview::kSchema);
    view.server_display_name = "Files";
    view.client_id = kClient;
    view.realm_id = kRealm;
    view.generation = 7;
    view.generated_at = base::Time::FromUnix(1'700'000'000);
    view.client_role = "normal";
    // The first element fixes the pair type, so the braced ones after it need none.
    for (auto [id, state] :
         {std::pair{kRepo, "active"}, {kDeleted, "revoked"}, {kGranted, "active"}}) {
      clientview::Repository entry;
      entry.repo_id = id;
      entry.display_name = "Docs";
      entry.url = std::string("svn+ssh://_torvex-data@files.example.org/repos/") + id;
      entry.access = "rw";
      entry.state = state;
      // id is a plain character pointer; without the std::string the comparison would be between
      // addresses, not texts.
      entry.owner_realm_id = std::string(id) == kGranted ? kOtherRealm : kRealm;
      view.repositories.push_back(entry);
    }
    // The authority's side of the same facts. The repository listed as revoked gets no record
    // here, so a test that needs one has to add it.
    repoworker::testing::AuthorityRecords records(a.ServiceWorkingCopy);
    records.Realm(kRealm);
    records.Client(kClient, kRealm);
    records.Repository(kRepo, kRealm);
    records.Realm(kOtherRealm);
    records.Repository(kGranted, kOtherRealm);
    records.Grant(kGranted, kOtherRealm, kRealm, "rw", "revoked");
    const std::string view_path =
        a.ServiceWorkingCopy + "/clients/" + kClient + "/view.json";
    fs::create_directories(fs::path(view_path).parent_path());
    // The assertion is about the call succeeding; the bool it yields is not looked at.
    base::Result<bool> stored = clientview::StoreIfNewer(view_path, view);
    ASSERT_TRUE(stored) << stored.error().text();
  }

  // The gate's observation state with an epoch of its own; a tool that
  // rewrites the epoch file stands for a storage writer finishing.
  std::string ObservationDir() {
    // SetUp does not call this, so a test that wants the state in place does so before its query.
    // The permissions are set explicitly because create_directories leaves them to the umask.
    const std::string writers = server_.config.Root + "/capacity-active-writers";
    const std::string observed = server_.config.Root + "/state-observation";
    std::filesystem::create_directories(writers);
    std::filesystem::create_directories(observed);
    std::filesystem::permissions(writers, std::filesystem::perms::owner_all);
    std::filesystem::permissions(observed, std::filesystem::perms::owner_all);
    WriteFile(observed + "/.observation-epoch", std::string(64, 'a'), 0600);
    return observed;
  }

  // Changes to the fixture configuration before it is written.
  virtual void Configure(serverconfig::File&) {}

  // Replaces the whole script, so the new behaviour holds from the next start of the program
  // onward. Mode 0700 makes it executable.
  void SetSvnadmin(const std::string& body) {
    WriteFile(svnadmin_, "#!/bin/sh\n" + body + "\n", 0700);
  }

  // Runs the worker inside the test process, with ordinary files in place of its three standard
  // streams. The output files are truncated on opening, so a second query does not see what the
  // first one wrote.
  Answer Query(const std::string& request, std::vector<std::string> args = {}) {
    const std::string d = server_.dir();
    WriteFile(d + "/in", request);
    base::Result<base::Fd> in = base::OpenFile(d + "/in", O_RDONLY);
    base::Result<base::Fd> out = base::OpenFile(d + "/out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::Result<base::Fd> err = base::OpenFile(d + "/err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(in && out && err);
    // Arguments given by the test replace the whole default list, including the client id at its
    // end.
    if (args.empty()) args = {"-config", config_path_, kClient};
    Answer r;
    r.status = RunReservationProjectionWorker(args, in->get(), out->get(), err->get());
    r.out = ReadFile(d + "/out");
    r.err = ReadFile(d + "/err");
    return r;
  }

  // The extra text goes in unescaped before the closing brace and must bring its own comma: ,"x":1
  // gives {"schema":"...","repo_id":"...","x":1}.
  static std::string Request(std::string schema, std::string repo, std::string extra = "") {
    return "{\"schema\":\"" + schema + "\",\"repo_id\":\"" + repo + "\"" + extra + "}";
  }

  activation::testing::Server server_{true};
  std::string config_path_;
  std::string svnadmin_;
  std::string repo_;
};

}  // namespace torvex::servertool::servingstate_testing
