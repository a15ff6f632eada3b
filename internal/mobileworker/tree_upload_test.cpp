/*
 * Tests tree uploads end to end against a real Subversion repository, and the two name rules on
 * their own. Each fixture test starts from a repository at revision 1, builds a ZIP pack in
 * memory, sends it through the appender and then checks the answer, the repository, the ledger or
 * the temporary directories. The payload and the bytes sent are passed separately, so a test can
 * make them disagree. Refused uploads must leave no ledger record, no temporary file and no new
 * revision.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/hash.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_testing.hpp"
#include "internal/mobileworker/upload_testing.hpp"
#include "internal/mobileworker/tree_pack.hpp"
#include "internal/mobileworker/zip_testing.hpp"

namespace torvex::mobileworker {
namespace {

namespace v1 = mobile::v1;
using testing::AddDir;
using testing::AddFile;
using testing::Look;
using testing::Bytes;
using testing::ViewAuthority;
using testing::MakeZip;
using testing::Tool;
using testing::ZipEntry;

constexpr char kClient[] = "client-1";
constexpr const char* kRepo = testing::kUploadRepo;
constexpr char kRequest[] = "7d1e2f3a-4b5c-4d6e-8f9a-0b1c2d3e4f5a";

class TreeUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "repo";
    ASSERT_EQ(::mkdir((dir_ / "tmp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ / "spool").c_str(), 0700), 0);
    tmpdir_.emplace(dir_ / "tmp");
    // same.txt and changed.txt carry properties so that a replacement can be checked for keeping
    // them; afile and adir are there to collide with a parent path and a file entry.
    ASSERT_EQ(testing::LoadRepo(
                  repo_, testing::Dump({{AddDir("mobile-uploads"), AddDir("mobile-uploads/t"),
                                         AddFile("mobile-uploads/t/same.txt", "same",
                                                 {{"svn:needs-lock", "*"}, {"custom", "kept"}}),
                                         AddFile("mobile-uploads/t/changed.txt", "old1",
                                                 {{"svn:needs-lock", "*"}, {"custom", "kept"}}),
                                         AddDir("mobile-uploads/t/adir"),
                                         AddFile("mobile-uploads/afile", "f")}})),
              "");
    authority_->repo_path = repo_;
    appender_.Authority = authority_;
    appender_.Reader = std::make_shared<SVNReader>("/usr/bin/svn", "/usr/bin/svnlook");
    appender_.Committer = std::make_shared<SVNAppender>("/usr/bin/svn", "/usr/bin/svnlook");
    appender_.Ledger.Dir = dir_ / "ledger";
    appender_.SpoolDir = dir_ / "spool";
  }
  v1::UploadTreePayload payload(const std::string& pack, std::int64_t files,
                                const std::string& parent = "mobile-uploads/t") {
    v1::UploadTreePayload p;
    p.repo_id = kRepo;
    p.parent_path = parent;
    p.file_count = files;
    p.size = static_cast<std::int64_t>(pack.size());
    p.sha256 = base::Sha256Hex(pack);
    return p;
  }
  // `sent` is what the appender reads and need not match the payload. The request id has a
  // default, so uploads in one test count as the same request unless another id is given.
  base::Result<v1::UploadTreeResult> upload(const v1::UploadTreePayload& p, const std::string& sent,
                                            const char* request = kRequest) {
    return appender_.UploadTree(base::Background(), kClient, request,
                                Bytes(std::make_shared<std::string>(sent)), p);
  }
  // Reports each leftover by name instead of stopping at the first.
  void expectNoLeftovers() {
    for (const char* sub : {"spool", "tmp"}) {
      base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir_ / sub);
      ASSERT_TRUE(entries.has_value());
      for (const base::DirEntry& e : *entries) ADD_FAILURE() << "left in " << sub << ": " << e.name;
    }
  }
  std::optional<Record> record() {
    // EXPECT is used here, since the ASSERT macros only work in functions returning void.
    base::Result<std::optional<Record>> r = appender_.Ledger.Lookup(kRequest);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  // Declared first and so destroyed last: members below hold paths inside it.
  testing::MemScratch dir_;
  std::string repo_;
  std::optional<testing::TmpdirOverride> tmpdir_;
  // The appender shares this object, so a test can change the access between uploads.
  std::shared_ptr<ViewAuthority> authority_ = std::make_shared<ViewAuthority>();
  Appender appender_;
};

TEST_F(TreeUploadTest, CommitsNewAndChangedFilesInOneRevision) {
  std::vector<ZipEntry> entries = {
      {"same.txt", "same", {}, {}},                 // identical: left out
      {"changed.txt", "new1", {}, {}},              // same size, other bytes
      {"a/", "", {}, {}},                           // directory entry
      {"a\\b\\deep.txt", "deep", {}, {}},           // backslashes
      {"/lead.txt", "lead", {}, {}},                // one leading slash
      {".DS_Store", "junk", {}, {}},                // hidden
      {"a/.hidden-file", "junk", {}, {}},           // hidden anywhere
      {"__MACOSX/a/._deep.txt", "fork", {}, {}},    // resource fork
      {".hidden/inside.txt", "inside", {}, {}},     // inside a dot directory
  };
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                       "file " + std::to_string(i), {}, {}});
  }
  const std::string pack = MakeZip(entries);
  // Of the 309 entries, the directory, the two hidden files and the resource fork do not count,
  // which leaves 305. same.txt does count: it is unpacked and only later found unchanged.
  const auto p = payload(pack, 305);
  auto r = upload(p, pack);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->revision, 2);
  EXPECT_EQ(r->file_count, 305);
  EXPECT_EQ(r->size, static_cast<std::int64_t>(pack.size()));
  const std::string changed = Look({"changed", "-r", "2", repo_});
  EXPECT_NE(changed.find("U   mobile-uploads/t/changed.txt\n"), std::string::npos) << changed;
  EXPECT_NE(changed.find("A   mobile-uploads/t/a/b/deep.txt\n"), std::string::npos);
  EXPECT_NE(changed.find("A   mobile-uploads/t/lead.txt\n"), std::string::npos);
  EXPECT_NE(changed.find("A   mobile-uploads/t/.hidden/inside.txt\n"), std::string::npos);
  EXPECT_NE(changed.find("A   mobile-uploads/t/many/d3/f3.txt\n"), std::string::npos);
  EXPECT_EQ(changed.find("same.txt"), std::string::npos);
  EXPECT_EQ(changed.find("DS_Store"), std::string::npos);
  EXPECT_EQ(changed.find("MACOSX"), std::string::npos);
  EXPECT_EQ(changed.find("hidden-file"), std::string::npos);
  EXPECT_EQ(Look({"cat", "-r", "2", repo_, "mobile-uploads/t/changed.txt"}), "new1");
  // The property set in SetUp must survive the replacement, and a new file must get the
  // append-only one.
  EXPECT_EQ(Look({"propget", "-r", "2", repo_, "custom", "mobile-uploads/t/changed.txt"}),
            "kept");
  EXPECT_EQ(Look({"propget", "-r", "2", repo_, "torvex:append-only", "mobile-uploads/t/lead.txt"}),
            "*");
  EXPECT_EQ(Look({"log", "-r", "2", repo_}), "mobile tree ingest\n");
  auto stored = record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, kStateCommitted);
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->final_path, "mobile-uploads/t");
  EXPECT_FALSE(stored->no_changes);
  expectNoLeftovers();

  // The same request again: this input fails as soon as it is read, so success proves that the
  // answer came from the ledger.
  auto again = appender_.UploadTree(base::Background(), kClient, kRequest,
                                    [](char*, std::size_t) -> base::Result<std::size_t> {
                                      return base::Fail(base::Error::New("input read"));
                                    },
                                    p);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->revision, 2);
  EXPECT_EQ(Look({"youngest", repo_}), "2\n");
}

TEST_F(TreeUploadTest, AllIdenticalAnswersTheHeadWithoutACommit) {
  // Both contents equal what SetUp loaded, so nothing is left to commit, yet the request still
  // ends as committed with the head as its revision.
  const std::string pack = MakeZip({{"same.txt", "same", {}, {}}, {"changed.txt", "old1", {}, {}}});
  auto r = upload(payload(pack, 2), pack);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->revision, 1);
  EXPECT_EQ(Look({"youngest", repo_}), "1\n");
  auto stored = record();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->no_changes);
  EXPECT_EQ(stored->state, kStateCommitted);
  expectNoLeftovers();
}

TEST_F(TreeUploadTest, Refusals) {
  // f0 to f5000 make one file more than allowed. The case declares 5000, which passes the check of
  // the payload, so the refusal has to come from unpacking.
  std::vector<ZipEntry> too_many;
  for (int i = 0; i < 5001; ++i) too_many.push_back({"f" + std::to_string(i), "", {}, {}});
  const std::string good = MakeZip({{"x.txt", "x", {}, {}}});
  struct Case {
    const char* name;
    std::string pack;
    std::int64_t files;
    const base::Error* error;  // or null: `text`
    std::string text;
    // Runs after the payload is built, so a changed `sent` no longer matches it unless the case
    // updates both.
    std::function<void(v1::UploadTreePayload&, std::string&)> change = nullptr;
  };
  // The third and fourth fields of an entry, when set, replace the true CRC and size: "crc" stores
  // 1234, and "data longer than declared" states 2 for three bytes.
  const std::vector<Case> cases = {
      {"comment v2", MakeZip({{"x.txt", "x", {}, {}}}, "torvex.tree/v2"), 1, &errNotTreePack, ""},
      {"no comment", MakeZip({{"x.txt", "x", {}, {}}}, ""), 1, &errNotTreePack, ""},
      {"digest", good, 1, &errTreePayloadCorrupt, "",
       [](auto& p, auto&) { p.sha256 = std::string(64, 'a'); }},
      {"size", good, 1, &errTreePayloadCorrupt, "",
       [](auto& p, auto& sent) {
         // One byte more than will arrive; the digest is right, so the size comparison alone must
         // refuse it.
         p.size += 1;
         p.sha256 = base::Sha256Hex(sent);
       }},
      {"longer input", good, 1, &errUploadLimit, "", [](auto&, auto& sent) { sent += "z"; }},
      {"file count", good, 2, &errTreeIncomplete, ""},
      {"count zero", good, 0, &errUploadLimit, ""},
      {"count 5001", good, 5001, &errUploadLimit, ""},
      {"pack too large", good, 1, &errUploadLimit, "",
       [](auto& p, auto& sent) {
         // One byte over the limit is refused before any input is read, so the case need not send
         // such a pack.
         p.size = kMaxTreePackBytes + 1;
         sent.clear();
       }},
      {"5001 files", MakeZip(too_many), 5000, &errUploadLimit, ""},
      {"data longer than declared", MakeZip({{"x.txt", "xyz", {}, 2}}), 1, &errUploadLimit, ""},
      {"escape", MakeZip({{"../x", "x", {}, {}}}), 1, nullptr, "zip path escapes archive: \"../x\""},
      {"double slash", MakeZip({{"//x", "x", {}, {}}}), 1, nullptr, "zip path invalid: \"//x\""},
      {"control byte", MakeZip({{"a\x01" "b", "x", {}, {}}}), 1, nullptr,
       "zip path invalid: \"a\\x01b\""},
      {"NUL byte", MakeZip({{std::string("a\0b", 3), "x", {}, {}}}), 1, nullptr, "zip path invalid: "},
      {"duplicate", MakeZip({{"d/x", "1", {}, {}}, {"d//x", "2", {}, {}}}), 2, nullptr, "exists"},
      {"crc", MakeZip({{"x.txt", "x", 1234, {}}}), 1, nullptr, "CRC"},
      {"only skipped", MakeZip({{".DS_Store", "x", {}, {}}, {"__MACOSX/y", "y", {}, {}}}), 1,
       nullptr, "zip contained no files"},
      {"directory in the way", MakeZip({{"adir", "x", {}, {}}}), 1, nullptr,
       "path \"mobile-uploads/t/adir\" is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = payload(c.pack, c.files);
    std::string sent = c.pack;
    if (c.change) c.change(p, sent);
    auto r = upload(p, sent);
    ASSERT_FALSE(r);
    if (c.error != nullptr) {
      EXPECT_TRUE(r.error().is(*c.error)) << r.error().text();
    } else {
      EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    }
    // The cases share one request id, so a record left by one could also affect the next.
    EXPECT_FALSE(record());
    expectNoLeftovers();
  }
  EXPECT_EQ(Look({"youngest", repo_}), "1\n");
}

TEST_F(TreeUploadTest, ParentRulesAndAccess) {
  const std::string pack = MakeZip({{"x.txt", "x", {}, {}}});
  // afile is a file in the repository, so this path passes the prefix rule and fails only at the
  // lookup of the parent.
  auto r = upload(payload(pack, 1, "mobile-uploads/afile"), pack);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parent path is not a directory");
  r = upload(payload(pack, 1, "photos"), pack);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parent_path must be under mobile-uploads/");
  authority_->access = "r";
  r = upload(payload(pack, 1), pack);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrAccessDenied));
  EXPECT_FALSE(record());
  authority_->access = "rw";
  // None of the refusals left a record, so the same request id is accepted. The outer slashes are
  // trimmed and the missing parent is created.
  r = upload(payload(pack, 1, "/mobile-uploads/new/"), pack);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Look({"cat", "-r", "2", repo_, "mobile-uploads/new/x.txt"}), "x");
}

TEST(SanitizeZipPath, Table) {
  // "a/" is accepted here as "a"; unpackTreePack passes over names ending in a slash before they
  // reach this function.
  const std::pair<const char*, const char*> ok[] = {
      {"a/b", "a/b"}, {"a\\b", "a/b"}, {"/a", "a"}, {"a//b", "a/b"}, {"a/./b", "a/b"},
      {"a/../b", "b"}, {"a/", "a"},
  };
  for (const auto& [in, want] : ok) {
    auto r = sanitizeZipPath(in);
    ASSERT_TRUE(r) << in << ": " << r.error().text();
    EXPECT_EQ(*r, want);
  }
  // "" and "/" both clean to ".", and the two backslashes act like "//a", whose second slash
  // remains and leaves an empty first segment.
  for (const char* bad : {"..", ".", "../a", "a/../../b", "//a", "\\\\a", "", "/"}) {
    EXPECT_FALSE(sanitizeZipPath(bad)) << bad;
  }
  // The explicit length keeps the NUL in the name; the C strings of the table would end at it.
  EXPECT_FALSE(sanitizeZipPath(std::string_view("a\0b", 3)));
}

TEST(SkipZipName, Table) {
  // ".git/config" is kept because its dot is not in the last segment, and "__MACOSXy" because the
  // folder name must match as a whole segment.
  const std::pair<const char*, bool> cases[] = {
      {".DS_Store", true},  {"a/.DS_Store", true}, {"__MACOSX", true}, {"__MACOSX/a", true},
      {".git/config", false}, {"a/b", false},      {"__MACOSXy", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(skipZipName(name), want) << name;
}

}  // namespace
}  // namespace torvex::mobileworker
