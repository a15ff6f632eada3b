/*
 * Commits all the given files to a freshly seeded repository in one svnmucc run, then stores a
 * share record for each requested share in the fixture's channel store. The one-file overload only
 * wraps its arguments. A failed assertion returns from here and not from the calling test, so
 * shares are created only once the commit has succeeded.
 */
#include "tests/harness/links_publish.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "tests/harness/authority_seed.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {

void PublishRepository(const std::string& dir, const std::string& path, const std::string& bytes,
                       const std::vector<RepositoryShare>& shares) {
  PublishRepository(dir, {{path, bytes}}, shares);
}

void PublishRepository(const std::string& dir, const std::vector<RepositoryFile>& files,
                       const std::vector<RepositoryShare>& shares) {
  constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
  constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
  SeedRealmRepositories(dir, kRealm, "kasia", {kRepo});
  base::Command put;
  put.path = "/usr/bin/svnmucc";
  put.args = {"-m", "c", "-U", "file://" + dir + "/repos/" + kRepo};
  std::set<std::string> folders;
  for (const RepositoryFile& f : files) {
    // Parents come before children: "a/b/c.txt" adds mkdir a, mkdir a/b, then the put. The set
    // drops repeats, since svnmucc fails on a mkdir of an existing folder.
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
         slash = f.path.find('/', slash + 1)) {
      if (folders.insert(f.path.substr(0, slash)).second) {
        put.args.insert(put.args.end(), {"mkdir", f.path.substr(0, slash)});
      }
    }
    // The argument count grows with each put, so scratch names differ: two top-level files get
    // scratch-4 and scratch-7.
    const std::string scratch = dir + "/scratch-" + std::to_string(put.args.size());
    WriteText(scratch, f.bytes, 0644);
    put.args.insert(put.args.end(), {"put", scratch, f.path});
  }
  put.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  const Outcome r = RunCommand(put, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;

  base::Result<std::unique_ptr<publicshares::channel::Store>> store = FixtureChannelStore(dir);
  ASSERT_TRUE(store) << store.error().text();
  for (const RepositoryShare& s : shares) {
    publicshares::manifest::Share share;
    share.OwnerRealm = kRealm;
    share.RepoID = kRepo;
    share.SourceRoot = s.source_root;
    share.Slug = s.slug;
    share.Password = s.password_verifier;
    auto made = (*store)->Create(s.channel_id, kRealm, share);
    ASSERT_TRUE(made) << made.error().text();
  }
}

}  // namespace torvex::e2e
