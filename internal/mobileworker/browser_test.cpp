/*
 * Checks the read operations against repositories built from generated svn dumps, with fakes for
 * the authority and the drawer store. A test that needs a repository calls load first; load also
 * points the fake authority at it, and browser_ then reaches it through Resolve. The fixture and
 * browser_ share the fakes, so a test can change the access or the drawer state between calls and
 * the next call sees it. Two tests call shoutLogRange and parseDrawerDocument directly, without
 * the fixture.
 */
#include "internal/mobileworker/browser.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_testing.hpp"

namespace torvex::mobileworker {
namespace {

namespace v1 = mobile::v1;
using testing::AddDir;
using testing::AddFile;
using testing::Delete;

constexpr char kRealm[] = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr char kRepo[] = "repo-a";

// Knows one repository, kRepo, at view generation 7. Changing access or repo_path between calls
// alters what the next Resolve returns, so a test can switch permissions without building a new
// Browser.
class FakeAuthority : public Authority {
 public:
  std::string repo_path;
  std::string access = "rw";
  base::Result<Projection> List(const base::Context&, std::string_view) const override {
    Projection p;
    p.RealmID = kRealm;
    p.Generation = 7;
    p.Repositories = {{kRepo, "Photos", access, "active", ""}};
    return p;
  }
  base::Result<View> Resolve(const base::Context&, std::string_view,
                             std::string_view repo_id) const override {
    // Any other id fails with a wrapped ErrAccessDenied, which is why the test of this path
    // matches it with is() and not by equality.
    if (repo_id != kRepo) return base::Fail(base::Wrapf(ErrAccessDenied, "resolve: {}"));
    return View{repo_path, 7, access, false};
  }
};

// Hands out a copy of state stamped with the realm it was asked for, so a test has to set just
// version and data.
class FakeDrawers : public DrawerReader {
 public:
  guiblob::State state;
  base::Result<guiblob::State> Read(const base::Context&, std::string_view realm) const override {
    guiblob::State s = state;
    s.realm_id = std::string(realm);
    return s;
  }
};

class BrowserTest : public ::testing::Test {
 protected:
  // Takes one inner vector per revision, numbered from 1; revprops uses the same numbers as keys.
  // A failed ASSERT in here leaves load but not the calling test.
  void load(const std::vector<std::vector<testing::Node>>& revisions,
            const std::map<int, std::map<std::string, std::string>>& revprops = {}) {
    ASSERT_EQ(testing::LoadRepo(dir_ / "repo", testing::Dump(revisions, revprops)), "");
    authority_->repo_path = dir_ / "repo";
  }

  testing::MemScratch dir_;
  std::shared_ptr<FakeAuthority> authority_ = std::make_shared<FakeAuthority>();
  std::shared_ptr<FakeDrawers> drawers_ = std::make_shared<FakeDrawers>();
  // Declared last because its initializer copies authority_ and drawers_, which have to exist by
  // then. The 0 sets MaxReadBytes to no limit.
  Browser browser_{0, authority_, std::make_shared<SVNReader>(), drawers_};
};

std::vector<std::string> paths(const v1::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries) out.push_back(e.path);
  return out;
}

TEST(ShoutLogRange, Windows) {
  struct Case {
    std::int64_t known, head, first;
  };
  // With a window of 20, head 25 gives 25 - 20 + 1 = 6 as the earliest start. known 10 starts
  // later, at 11, while known 2 and -5 are pulled up to 6. With head 3 the start is 1, not a
  // negative revision.
  for (const Case& c : std::vector<Case>{{0, 25, 6}, {10, 25, 11}, {2, 25, 6}, {0, 3, 1},
                                          {24, 25, 25}, {-5, 25, 6}}) {
    EXPECT_EQ(shoutLogRange(c.known, c.head), c.first) << c.known << " " << c.head;
  }
}

// 25 revisions, each carrying the shout "n<rev>"; revision 24's runs over
// two lines, which svn accepts and the manifest cannot hold.
TEST_F(BrowserTest, ShoutWindowsFromRealCommitMessages) {
  std::vector<std::vector<testing::Node>> revs(25);
  std::map<int, std::map<std::string, std::string>> props;
  for (int rev = 1; rev <= 25; ++rev) {
    revs[rev - 1] = {AddFile("f" + std::to_string(rev), "x")};
    // The blanks before the marker and the newline at the end must be gone from the notice: the
    // check below expects exactly "n<rev>".
    props[rev] = {{"svn:log", "  [!shout@#!] n" + std::to_string(rev) + "\n"}};
  }
  props[24] = {{"svn:log", "[!shout@#!] first line\nsecond line"}};
  props[13] = {{"svn:log", "no notice here"}};
  load(revs, props);

  auto revisions = [](const v1::RefreshManifestResult& r) {
    std::vector<std::int64_t> out;
    for (const auto& s : r.manifest->shouts) {
      EXPECT_EQ(s.comment, "n" + std::to_string(s.revision));
      out.push_back(s.revision);
    }
    return out;
  };
  // The wanted revisions from `from` up to head 25; range(6, {13, 24}) yields 18 of them.
  auto range = [](std::int64_t from, std::vector<std::int64_t> skip) {
    std::vector<std::int64_t> out;
    for (std::int64_t r = from; r <= 25; ++r) {
      if (std::find(skip.begin(), skip.end(), r) == skip.end()) out.push_back(r);
    }
    return out;
  };
  struct Case {
    std::int64_t known;
    std::vector<std::int64_t> want;
  };
  // known 30 lies past head 25: the client still gets a manifest, since its revision differs, but
  // no shouts.
  for (const Case& c : std::vector<Case>{
           {0, range(6, {13, 24})}, {10, range(11, {13, 24})}, {2, range(6, {13, 24})}, {30, {}}}) {
    SCOPED_TRACE(c.known);
    auto r = browser_.RefreshManifest(base::Background(), "c", kRepo, 7, c.known);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->not_modified);
    ASSERT_TRUE(r->manifest);
    EXPECT_EQ(r->manifest->repo_revision, 25);
    EXPECT_EQ(r->manifest->view_generation, 7);
    EXPECT_TRUE(r->manifest->entries.empty());
    EXPECT_EQ(revisions(*r), c.want);
  }
  // "Not modified" needs both numbers to match. Generation 7 with revision 25 gives no manifest;
  // generation 6 with the same revision gives one, whose shouts are empty because nothing follows
  // revision 25.
  auto same = browser_.RefreshManifest(base::Background(), "c", kRepo, 7, 25);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->not_modified);
  EXPECT_FALSE(same->manifest);
  auto other_generation = browser_.RefreshManifest(base::Background(), "c", kRepo, 6, 25);
  ASSERT_TRUE(other_generation);
  EXPECT_TRUE(other_generation->manifest->shouts.empty());
}

TEST_F(BrowserTest, ListDirectoryCases) {
  // Revision 1 adds everything and revision 2 deletes old, so the same path can be asked for at
  // head and at a revision where it still existed.
  load({{AddDir("docs"), AddDir("empty"), AddFile("docs/a.txt", "a"), AddFile("icon@2x.png", "p"),
         AddFile("back\\slash.txt", "b"), AddFile("top.txt", "t"), AddDir("old"),
         AddFile("old/gone.txt", "g")},
        {Delete("old")}});
  // Revision 0 asks for the head, here 2. The name with a backslash is left out of the listing
  // without failing it.
  auto root = browser_.ListDirectory(base::Background(), "c", kRepo, "/", 0);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->repo_revision, 2);
  EXPECT_EQ(paths(*root), (std::vector<std::string>{"docs", "empty", "icon@2x.png", "top.txt"}));

  auto empty = browser_.ListDirectory(base::Background(), "c", kRepo, "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());

  // Slashes around the path are accepted, and entry paths come back relative to the repository
  // root, not to the listed directory.
  auto deleted = browser_.ListDirectory(base::Background(), "c", kRepo, "/old/", 1);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(deleted->repo_revision, 1);
  EXPECT_EQ(paths(*deleted), (std::vector<std::string>{"old/gone.txt"}));

  // A file, a directory deleted before head and a path that was never there all get the same
  // error.
  for (const char* bad : {"top.txt", "old", "missing"}) {
    auto r = browser_.ListDirectory(base::Background(), "c", kRepo, bad, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrNotDirectory)) << bad << ": " << r.error().text();
  }
  auto denied = browser_.ListDirectory(base::Background(), "c", "other", "", 0);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(ErrAccessDenied));
}

TEST_F(BrowserTest, ListingLimitCountsWhatSvnListed) {
  // over gets 1 + 1023 + 1 = 1025 children, full exactly 1024. If the backslash name were dropped
  // before counting, over would come to 1024 and pass.
  std::vector<testing::Node> big{AddDir("full"), AddDir("over"), AddFile("over/x\\y", "")};
  for (int i = 0; i < 1024; ++i) {
    big.push_back(AddFile("full/" + std::to_string(i), ""));
    if (i < 1023) big.push_back(AddFile("over/" + std::to_string(i), ""));
  }
  big.push_back(AddFile("over/last", ""));
  load({big});
  auto full = browser_.ListDirectory(base::Background(), "c", kRepo, "full", 0);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->entries.size(), 1024u);
  // 1025 listed, one of them unsendable: still over the limit.
  auto over = browser_.ListDirectory(base::Background(), "c", kRepo, "over", 0);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrDirectoryTooLarge));
}

TEST_F(BrowserTest, ReadObjectLimitsAndContent) {
  const std::string content(100000, 'q');
  load({{AddFile("big.bin", content)}});
  struct Case {
    std::int64_t max;
    std::string access;
    bool served;
  };
  // The limit is inclusive: 100000 bytes pass at 100000 and fail at 99999. Zero means no limit but
  // -1 refuses, so the two must not be treated alike. Access "r" is enough to read.
  for (const Case& c : std::vector<Case>{{0, "rw", true},
                                         {100000, "r", true},
                                         {99999, "rw", false},
                                         {-1, "rw", false}}) {
    SCOPED_TRACE(c.max);
    browser_.MaxReadBytes = c.max;
    authority_->access = c.access;
    testing::MemScratch pool;
    // The space callback accepts whatever it is asked, which leaves MaxReadBytes as the reason for
    // a refusal.
    readSpool spool(pool.path(), 0, [](const std::string&, std::int64_t) { return base::Error(); });
    std::string got;
    ReadDestination dest{[&](std::string_view b) {
                           got.append(b);
                           return base::Error();
                         },
                         &spool};
    auto r = browser_.ReadObject(base::Background(), "c", kRepo, "big.bin", dest);
    if (!c.served) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrReadLimit));
      // The descriptor stays negative until the spool has been reserved, so its sign tells whether
      // the refusal came first.
      EXPECT_LT(spool.fd(), 0) << "reserved before the limit check";
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->path, "big.bin");
    EXPECT_EQ(r->size, 100000);
    EXPECT_EQ(r->sha256, base::Sha256Hex(content));
    EXPECT_EQ(got, content);
    EXPECT_GE(spool.fd(), 0);
  }
  // Resolve still succeeds with an empty access, so this refusal comes from the Browser's own look
  // at the view. The destination is left empty because no content may reach it.
  authority_->access = "";
  auto denied = browser_.ReadObject(base::Background(), "c", kRepo, "big.bin", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), ErrAccessDenied);
}

TEST_F(BrowserTest, ListDrawers) {
  // A state with neither version nor data means nothing has been stored yet, which is an empty
  // result and not an error.
  auto none = browser_.ListDrawers(base::Background(), "c");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->version, "");
  EXPECT_TRUE(none->drawers.empty());
  EXPECT_TRUE(none->assignments.empty());

  drawers_->state.version = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The name is stored with blanks around it and expected back as "Work". parseDrawerDocument
  // keeps names as stored, so the trimming belongs to ListDrawers.
  drawers_->state.data =
      R"({"schema":"torvex.gui.drawers/v1","drawers":[{"id":"work","name":"  Work "}],)"
      R"("repos":{"repo-a":"work"}})";
  auto stored = browser_.ListDrawers(base::Background(), "c");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->version, drawers_->state.version);
  EXPECT_EQ(stored->drawers, (std::vector<v1::DrawerSummary>{{"work", "Work"}}));
  EXPECT_EQ(stored->assignments, (std::map<std::string, std::string>{{"repo-a", "work"}}));

  // Having no drawer reader at all is an error, unlike a reader with nothing stored.
  Browser without{0, authority_, std::make_shared<SVNReader>(), nullptr};
  EXPECT_EQ(without.ListDrawers(base::Background(), "c").error(), ErrDrawersUnavailable);
}

TEST(ParseDrawerDocument, Refusals) {
  // Puts the fragments into an otherwise valid document, so that a case breaks one rule at a time.
  auto doc = [](const std::string& drawers, const std::string& repos = R"({})") {
    return R"({"schema":"torvex.gui.drawers/v1","drawers":[)" + drawers + R"(],"repos":)" + repos +
           "}";
  };
  // The ids d0 to d128 all differ, so the number of drawers is the one thing wrong here.
  std::string many;
  for (int i = 0; i < 129; ++i) {
    many += (i ? "," : "") + std::string(R"({"id":"d)") + std::to_string(i) + R"(","name":"n"})";
  }
  struct Case {
    std::string name, text, error;
  };
  // JSON that parses but breaks a rule is "invalid", a null repos included; an unknown member or
  // text after the document is "malformed".
  const std::vector<Case> cases = {
      {"129 drawers", doc(many), "drawer document is invalid"},
      {"underscore id", doc(R"({"id":"a_b","name":"n"})"), "drawer document is invalid"},
      {"81-rune name", doc(R"({"id":"a","name":")" + std::string(81, 'n') + R"("})"),
       "drawer document is invalid"},
      {"blank name", doc(R"({"id":"a","name":"  "})"), "drawer document is invalid"},
      {"duplicate id", doc(R"({"id":"a","name":"n"},{"id":"a","name":"m"})"),
       "drawer document is invalid"},
      {"unknown drawer", doc(R"({"id":"a","name":"n"})", R"({"r":"b"})"),
       "drawer document is invalid"},
      {"null repos", doc(R"({"id":"a","name":"n"})", "null"), "drawer document is invalid"},
      {"wrong schema", R"({"schema":"x","drawers":[],"repos":{}})", "drawer document is invalid"},
      {"unknown member", R"({"schema":"torvex.gui.drawers/v1","drawers":[],"repos":{},"x":1})",
       "drawer document is malformed"},
      {"trailing text", doc("") + " x", "drawer document is malformed"},
  };
  for (const Case& c : cases) {
    auto r = parseDrawerDocument(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // The accepted side of the limits: a name of exactly 80, an id mixing a capital, a dash and a
  // digit, and an assignment to a drawer that exists.
  auto ok = parseDrawerDocument(doc(R"({"id":"A-9","name":")" + std::string(80, 'n') + R"("})",
                                    R"({"k":"A-9"})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(parseDrawerDocument("")->drawers.empty());
}

}  // namespace
}  // namespace torvex::mobileworker
