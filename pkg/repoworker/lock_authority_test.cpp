#include "pkg/repoworker/lock_authority.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/quote.hpp"
#include "pkg/repoworker/lock_release_path.hpp"
#include "pkg/repoworker/lock_release_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::LockedRepositories;
using testing::RunTool;

constexpr char kRepo[] = "e1000001-1111-4222-8333-444444444444";
constexpr char kHolder[] = "c1000001-1111-4222-8333-444444444444";
constexpr char kRealm[] = "a1000001-1111-4222-8333-444444444444";
constexpr char kNonASCII[] = "Zażółć gęślą.txt";

class LockAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("lock-authority-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    repos_ = std::make_unique<LockedRepositories>(dir_);
    ASSERT_EQ(repos_->Create(kRepo, {"plain.txt", "one.txt", "many.txt", "newline.txt",
                                     "free.txt", kNonASCII, "d/inner.txt", "passport.txt"}),
              "");
    authority_.SVNAdmin = testing::kSvnadmin;
    authority_.RepositoriesRoot = repos_->root();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A comment file for `svn lock -F`.
  std::string CommentFile(const std::string& text) {
    const std::string path = dir_ + "/comment-" + std::to_string(++files_);
    testing::WriteText(path, text);
    return path;
  }
  void Lock(const std::string& path, const std::vector<std::string>& extra = {}) {
    testing::ToolRun r = repos_->Lock(kHolder, kRepo, path, extra);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  std::string dir_;
  std::unique_ptr<LockedRepositories> repos_;
  SVNAdminLockAuthority authority_;
  int files_ = 0;
};

// The parser on what svnadmin really prints, comments of every shape.
TEST_F(LockAuthorityTest, ParsesRealLslocksOutput) {
  Lock("plain.txt");
  Lock("one.txt", {"-m", "Path: x"});
  Lock("many.txt", {"-F", CommentFile("line one\nOwner: nobody\n\nline four\n\n")});
  Lock("newline.txt", {"-F", CommentFile("line one\n")});
  Lock(kNonASCII, {"-m", "zażółć — ż"});
  Lock("d/inner.txt", {"-m", "below"});

  struct Case {
    std::string path;
    bool locked;
    std::string comment;
  };
  const Case cases[] = {
      {"free.txt", false, ""},
      {"plain.txt", true, ""},
      {"one.txt", true, "Path: x"},
      {"many.txt", true, "line one\nOwner: nobody\n\nline four\n\n"},
      {"newline.txt", true, "line one\n"},
      {kNonASCII, true, "zażółć — ż"},
      {"d", true, "below"},
  };
  for (const Case& c : cases) {
    const std::string out = repos_->LsLocks(kRepo, "/" + c.path);
    base::Result<std::optional<svnAdminLock>> lock = parseSVNAdminLock(out);
    ASSERT_TRUE(lock) << c.path << ": " << lock.error().text() << "\n" << out;
    ASSERT_EQ(lock->has_value(), c.locked) << c.path;
    if (!c.locked) continue;
    EXPECT_EQ((*lock)->Comment, c.comment) << c.path;
    EXPECT_EQ((*lock)->Owner, kHolder);
    EXPECT_EQ((*lock)->Token, repos_->Token(kRepo, c.path == "d" ? "d/inner.txt" : c.path));
    EXPECT_EQ((*lock)->Path, c.path == "d" ? "/d/inner.txt" : "/" + c.path);
  }

  base::Result<std::optional<svnAdminLock>> all = parseSVNAdminLock(repos_->LsLocks(kRepo, "/"));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "svnadmin returned more than one lock");

  // Every lock of the repository, each read as alone.
  base::Result<std::vector<svnAdminLock>> listed = parseSVNAdminLocks(repos_->LsLocks(kRepo, "/"));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 6u);
  for (const svnAdminLock& lock : *listed) {
    base::Result<std::optional<svnAdminLock>> alone =
        parseSVNAdminLock(repos_->LsLocks(kRepo, lock.Path));
    ASSERT_TRUE(alone && *alone) << lock.Path;
    EXPECT_EQ(**alone, lock);
  }
}

TEST(ParseSVNAdminLock, HandMadeEdges) {
  const std::string head =
      "Path: /a\nUUID Token: opaquelocktoken:1\nOwner: o\nCreated: x\nExpires: \n";
  struct Case {
    const char* name;
    std::string out;
    std::string error;  // empty: parses
    std::string comment;
  };
  const Case cases[] = {
      {"white space only", " \n\t\r\n", "", ""},
      {"count 1024", head + "Comment (1024 lines):\n" + std::string(1024, '\n'), "",
       std::string(1023, '\n')},
      {"count 1025", head + "Comment (1025 lines):\n" + std::string(1026, '\n'),
       "svnadmin lock comment line count is invalid", ""},
      {"negative count", head + "Comment (-1 lines):\n\n", "svnadmin lock comment line count is invalid",
       ""},
      {"3 with line", head + "Comment (3 line):\na\nb\nc\n\n", "", "a\nb\nc"},
      {"three words", head + "Comment (3 long lines):\na\nb\nc\n", "svnadmin lock comment header is invalid",
       ""},
      {"ends inside the comment", head + "Comment (3 lines):\na\nb\n", "svnadmin lock comment is truncated",
       ""},
      {"last line without a line feed", head + "Comment (2 lines):\na\nb", "", "a\nb"},
      {"blank last line at the very end", head + "Comment (2 lines):\na\n\n", "", "a\n"},
      {"count 0 then a label", "Comment (0 lines):\n" + head, "", ""},
      {"CRLF", "Path: /a\r\nUUID Token: t\r\nOwner: o\r\nComment (1 line):\r\nx\r\n\r\n", "", "x"},
      {"no owner", "Path: /a\nUUID Token: t\n", "svnadmin returned an incomplete lock", ""},
      {"token with inner NUL", std::string("Path: /a\nUUID Token: t") + '\0' + "t\nOwner: o\n",
       "lock release observed lock ID is invalid", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::optional<svnAdminLock>> lock = parseSVNAdminLock(c.out);
    if (!c.error.empty()) {
      EXPECT_FALSE(lock) << c.name;
      if (!lock) {
        EXPECT_EQ(lock.error().text(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(lock) << c.name << ": " << lock.error().text();
    if (std::string_view(c.name) == "white space only") {
      EXPECT_FALSE(lock->has_value());
      continue;
    }
    ASSERT_TRUE(lock->has_value()) << c.name;
    EXPECT_EQ((*lock)->Comment, c.comment) << c.name;
  }
}

TEST_F(LockAuthorityTest, InspectLockReportsOwnerTokenAndPassportRealm) {
  const std::string passport = std::string("torvex.edit-passport/v1 {\"passport_id\":\"p\",") +
                               "\"instance_uid\":\"i\",\"realm_id\":\"" + kRealm +
                               "\",\"expires_at\":\"2030-01-01T00:00:00Z\","
                               "\"hard_expires_at\":\"2030-01-02T00:00:00Z\"}";
  Lock("passport.txt", {"-m", passport});
  Lock(kNonASCII, {"-F", CommentFile("not a passport\n")});
  Lock("d/inner.txt");

  auto seen = authority_.InspectLock(base::Background(), kRepo, "passport.txt");
  ASSERT_TRUE(seen) << seen.error().text();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ(**seen, (LockReleaseObservation{repos_->Token(kRepo, "passport.txt"), kHolder, kRealm}));

  seen = authority_.InspectLock(base::Background(), kRepo, kNonASCII);
  ASSERT_TRUE(seen) << seen.error().text();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->HolderRealmID, "");
  EXPECT_EQ((*seen)->ObservedLockID, repos_->Token(kRepo, kNonASCII));

  seen = authority_.InspectLock(base::Background(), kRepo, "free.txt");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->has_value());

  seen = authority_.InspectLock(base::Background(), kRepo, "d");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().text(), "lock authority returned a different repository path");
}

TEST_F(LockAuthorityTest, InspectLockRefusesForeignOwnersBadRealmsAndMissingRepositories) {
  // A lock taken over file:// carries the system user name, no client id.
  testing::ToolRun r = RunTool(testing::kSvn, {"lock", "--non-interactive", "--username", "alice",
                                               "file://" + repos_->repo(kRepo) + "/plain.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto seen = authority_.InspectLock(base::Background(), kRepo, "plain.txt");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().text(), "lock authority returned a non-client owner");

  Lock("passport.txt", {"-m", "torvex.edit-passport/v1 {\"passport_id\":\"p\",\"instance_uid\":\"i\","
                              "\"realm_id\":\"my-realm\",\"expires_at\":\"2030-01-01T00:00:00Z\","
                              "\"hard_expires_at\":\"2030-01-02T00:00:00Z\"}"});
  seen = authority_.InspectLock(base::Background(), kRepo, "passport.txt");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().text(), "lock authority returned invalid passport realm");

  seen = authority_.InspectLock(base::Background(), "e1000001-1111-4222-8333-000000000000", "a");
  ASSERT_FALSE(seen);
  EXPECT_TRUE(seen.error().text().starts_with("inspect repository lock: ")) <<
      seen.error().text();
}

// One listing of the whole repository answers each path as InspectLock
// does, errors included; a listing spoilt by one holder's comment falls
// back to asking path by path.
TEST_F(LockAuthorityTest, RepositoryLocksAnswerAsInspectLock) {
  Lock("passport.txt", {"-m", "torvex.edit-passport/v1 {\"passport_id\":\"p\",\"instance_uid\":"
                              "\"i\",\"realm_id\":\"" + std::string(kRealm) +
                              "\",\"expires_at\":\"2030-01-01T00:00:00Z\","
                              "\"hard_expires_at\":\"2030-01-02T00:00:00Z\"}"});
  Lock("many.txt", {"-F", CommentFile("line one\nPath: /free.txt\n\n")});
  Lock(kNonASCII, {"-m", "zażółć"});
  Lock("d/inner.txt");
  testing::ToolRun r = RunTool(testing::kSvn, {"lock", "--non-interactive", "--username", "alice",
                                               "file://" + repos_->repo(kRepo) + "/plain.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::vector<std::string> paths = {"passport.txt", "many.txt", kNonASCII, "d",
                                          "d/inner.txt",  "plain.txt", "free.txt", "no/such.txt",
                                          "/bad"};
  auto answer = [](const base::Result<std::optional<LockReleaseObservation>>& seen) {
    if (!seen) return "error: " + seen.error().text();
    if (!*seen) return std::string("none");
    return (*seen)->ObservedLockID + " " + (*seen)->HolderClientID + " " + (*seen)->HolderRealmID;
  };
  int runs = 0;
  SVNAdminLockAuthority counted = authority_;
  counted.Run = [&](const base::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) {
    ++runs;
    return runLockAuthorityCommand(ctx, program, args);
  };
  auto check = [&](const char* label) {
    runs = 0;
    base::Result<RepositoryLockLookup> lookup =
        counted.InspectRepositoryLocks(base::Background(), kRepo);
    ASSERT_TRUE(lookup) << lookup.error().text();
    for (const std::string& path : paths) {
      EXPECT_EQ(answer((*lookup)(path)),
                answer(authority_.InspectLock(base::Background(), kRepo, path)))
          << label << ": " << path;
    }
  };
  check("listed");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(answer(authority_.InspectLock(base::Background(), kRepo, "passport.txt")),
            repos_->Token(kRepo, "passport.txt") + " " + kHolder + " " + kRealm);

  // A comment of more lines than the reader takes spoils the listing.
  Lock("one.txt", {"-F", CommentFile(std::string(1100, '\n'))});
  check("fallback");
  // The listing, then each path but the one refused before svnadmin runs.
  EXPECT_EQ(runs, static_cast<int>(paths.size()));
  EXPECT_EQ(answer(counted.InspectRepositoryLocks(base::Background(), kRepo).value()("one.txt")),
            "error: svnadmin lock comment line count is invalid");
}

TEST_F(LockAuthorityTest, UnlockIfCurrentReleasesOnlyTheObservedLock) {
  Lock(kNonASCII, {"-m", "held"});
  const std::string token = repos_->Token(kRepo, kNonASCII);
  ASSERT_FALSE(token.empty());
  base::Error wrong = authority_.unlockIfCurrent(base::Background(), kRepo, kNonASCII, kHolder,
                                                 "opaquelocktoken:00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(wrong.text().starts_with("conditionally release repository lock: ")) << wrong.text();
  EXPECT_EQ(repos_->Token(kRepo, kNonASCII), token);
  EXPECT_FALSE(authority_.unlockIfCurrent(base::Background(), kRepo, kNonASCII, kHolder, token));
  EXPECT_EQ(repos_->Token(kRepo, kNonASCII), "");

  EXPECT_EQ(authority_.unlockIfCurrent(base::Background(), kRepo, "a", "alice", token).text(),
            "lock authority holder must be a client UUID");
  EXPECT_EQ(authority_.unlockIfCurrent(base::Background(), kRepo, "a", kHolder, " t").text(),
            "lock release observed lock ID is invalid");
}

TEST(SVNAdminLockAuthority, RepositoryPathChecks) {
  SVNAdminLockAuthority a;
  a.SVNAdmin = "/usr/bin/svnadmin";
  a.RepositoriesRoot = "/srv/repos//";
  struct Case {
    std::string svnadmin;
    std::string repo_id;
    std::string path;
    std::string want;  // the directory, or the error text
  };
  const Case cases[] = {
      {"/usr/bin/svnadmin", kRepo, "a/b.txt", std::string("/srv/repos/") + kRepo},
      {"svnadmin", kRepo, "a", "lock authority paths must be absolute"},
      {"/usr/bin/svnadmin", "../etc", "a", "lock authority repository ID must be UUID"},
      {"/usr/bin/svnadmin", kRepo, "../a", "lock release path must be canonical and repository-relative"},
      {"/usr/bin/svnadmin", kRepo, "/a", "lock release path must be canonical and repository-relative"},
  };
  for (const Case& c : cases) {
    a.SVNAdmin = c.svnadmin;
    base::Result<std::string> dir = a.repositoryPath(c.repo_id, c.path);
    EXPECT_EQ(dir ? *dir : dir.error().text(), c.want) << c.repo_id << " " << c.path;
  }
}

TEST(ValidateObservedLockID, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"opaquelocktoken:abc", true},
      {std::string(2048, 't'), true},
      {std::string(2049, 't'), false},
      {"", false},
      {" t", false},
      {"t\n", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [token, ok] : cases) {
    base::Error err = validateObservedLockID(token);
    EXPECT_EQ(err.ok(), ok) << base::quote(token);
    if (!ok) {
      EXPECT_EQ(err.text(), "lock release observed lock ID is invalid");
    }
  }
}

}  // namespace
}  // namespace torvex::repoworker

namespace torvex::repoworker {
namespace {

// The exact argument vectors svnadmin gets, and how runner failures read.
TEST(SVNAdminLockAuthority, RunsSvnadminWithTheseArguments) {
  std::vector<std::vector<std::string>> calls;
  SVNAdminLockAuthority a;
  a.SVNAdmin = "/opt/svnadmin";
  a.RepositoriesRoot = "/srv/repos";
  a.Run = [&](const base::Context&, const std::string& program,
              const std::vector<std::string>& args) -> base::Result<std::string> {
    calls.push_back(args);
    calls.back().insert(calls.back().begin(), program);
    return base::Fail(base::Error::New("exit status 1"));
  };
  auto seen = a.InspectLock(base::Background(), kRepo, "dir/a b.txt");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().text(), "inspect repository lock: exit status 1");
  EXPECT_EQ(a.unlockIfCurrent(base::Background(), kRepo, "dir/a b.txt", kHolder, "tok").text(),
            "conditionally release repository lock: exit status 1");
  const std::string dir = std::string("/srv/repos/") + kRepo;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/opt/svnadmin", "lslocks", dir, "/dir/a b.txt"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"/opt/svnadmin", "unlock", "--", dir,
                                                "/dir/a b.txt", kHolder, "tok"}));
}

}  // namespace
}  // namespace torvex::repoworker
