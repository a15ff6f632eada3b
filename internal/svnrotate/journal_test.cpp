/*
 * Tests the journal's name, its rules, its encoding and its reading. ValidRecord supplies a record
 * that passes validate; the rule table changes it one case at a time and compares the error, while
 * the reading table writes whole files and compares the error text. The repository and archive
 * paths are only strings here, and only the reading and encoding tests touch the disk, in a
 * Scratch directory.
 */
#include "internal/svnrotate/journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/hash.hpp"
#include "internal/svnrotate/svn_testing.hpp"

namespace torvex::svnrotate {
namespace {

using testing::Scratch;
using testing::WriteText;

constexpr const char* kRepo = "/srv/repos/r1";
constexpr const char* kArchive = "/srv/archive";
constexpr const char* kTag = "2026-W51_20261220T070302Z";

// Holds only the manifest and leaves Reason and DumpRange empty, which the encoding test relies on
// when it expects both members to be missing.
swapRecord ValidRecord() {
  swapRecord r;
  r.Schema = kSwapSchema;
  r.Repo = kRepo;
  r.Work = std::string(kArchive) + "/.rotate-work-abc";
  r.meta.Tag = kTag;
  r.meta.RotatedAt = "2026-12-20T07:03:02Z";
  r.meta.OldUUID = "11111111-1111-4111-8111-111111111111";
  r.meta.NewUUID = "22222222-2222-4222-8222-222222222222";
  r.meta.OldHead = 42;
  r.meta.ArchiveDir = std::string(kArchive) + "/" + kTag + ".svn";
  // Any text will do, since validate checks the form of the hash and opens no file.
  r.Artifacts[std::string(kTag) + ".log.xml"] = base::Sha256Hex("log");
  return r;
}

TEST(SwapPath, OneJournalPerCleanedRepositoryPath) {
  const std::string path = swapPath(kRepo, kArchive);
  EXPECT_EQ(path, std::string(kArchive) + "/.swap-" + base::Sha256Hex(kRepo) + ".json");
  // A trailing slash, a dot component and a doubled slash all clean to kRepo, so they must share
  // its journal.
  EXPECT_EQ(swapPath("/srv/repos/r1/", kArchive), path);
  EXPECT_EQ(swapPath("/srv/./repos//r1", kArchive), path);
  EXPECT_NE(swapPath("/srv/repos/r2", kArchive), path);
}

TEST(SwapRecordValidate, EveryRuleWithItsMessage) {
  const std::string manifest = std::string(kTag) + ".log.xml";
  struct Case {
    std::string name;
    std::function<void(swapRecord&)> change;
    base::Error want;  // empty: valid
  };
  // validate returns the first rule broken: identity, then manifest, then names, then hashes. A
  // case for a later rule therefore has to keep the earlier ones satisfied.
  const std::vector<Case> cases = {
      {"valid", [](swapRecord&) {}, {}},
      {"load work directory", [](swapRecord& r) { r.Work = std::string(kArchive) + "/.load-work-1"; }, {}},
      {"bounded dump",
       [&](swapRecord& r) { r.Artifacts[std::string(kTag) + ".r3-r42.dump.gz"] = base::Sha256Hex("d"); },
       {}},
      {"schema", [](swapRecord& r) { r.Schema = "torvex.svn-swap/v2"; }, ErrJournalIdentity},
      {"other repository", [](swapRecord& r) { r.Repo = "/srv/repos/r2"; }, ErrJournalIdentity},
      {"uncleaned repository", [](swapRecord& r) { r.Repo = "/srv/repos/r1/"; }, ErrJournalIdentity},
      {"work elsewhere", [](swapRecord& r) { r.Work = "/tmp/.rotate-work-abc"; }, ErrJournalIdentity},
      {"work with dot-dot",
       [](swapRecord& r) { r.Work = std::string(kArchive) + "/x/../.rotate-work-abc"; },
       ErrJournalIdentity},
      {"work name", [](swapRecord& r) { r.Work = std::string(kArchive) + "/work"; }, ErrJournalIdentity},
      {"empty tag", [](swapRecord& r) { r.meta.Tag = ""; }, ErrJournalIdentity},
      {"tag ..",
       [](swapRecord& r) {
         // ArchiveDir is changed to fit, .. plus .svn being ...svn, so that only the rule on the
         // tag itself can refuse the record.
         r.meta.Tag = "..";
         r.meta.ArchiveDir = std::string(kArchive) + "/...svn";
       },
       ErrJournalIdentity},
      {"tag with directory", [](swapRecord& r) { r.meta.Tag = "a/b"; }, ErrJournalIdentity},
      {"archived elsewhere", [](swapRecord& r) { r.meta.ArchiveDir = "/srv/other.svn"; }, ErrJournalIdentity},
      {"same uuids", [](swapRecord& r) { r.meta.NewUUID = r.meta.OldUUID; }, ErrJournalIdentity},
      {"empty uuid", [](swapRecord& r) { r.meta.OldUUID = ""; }, ErrJournalIdentity},
      {"no artefact", [](swapRecord& r) { r.Artifacts.clear(); }, ErrJournalIdentity},
      {"third artefact",
       [&](swapRecord& r) {
         // Together with the manifest these make three entries, one over the limit, though each
         // name is acceptable.
         r.Artifacts[std::string(kTag) + ".r1-r2.dump.gz"] = base::Sha256Hex("1");
         r.Artifacts[std::string(kTag) + ".r3-r4.dump.gz"] = base::Sha256Hex("2");
       },
       ErrJournalIdentity},
      {"no manifest",
       [&](swapRecord& r) {
         // One well-named dump remains, so the map is not empty and the identity check passes
         // before the manifest is missed.
         r.Artifacts.clear();
         r.Artifacts[std::string(kTag) + ".r1-r2.dump.gz"] = base::Sha256Hex("1");
       },
       ErrJournalNoManifest},
      {"foreign artefact", [](swapRecord& r) { r.Artifacts["passwd"] = base::Sha256Hex("1"); },
       ErrJournalArtifactName},
      {"artefact in a directory",
       [](swapRecord& r) { r.Artifacts[std::string(kTag) + ".r/../x.dump.gz"] = base::Sha256Hex("1"); },
       ErrJournalArtifactName},
      {"short hash", [&](swapRecord& r) { r.Artifacts[manifest] = "abcd"; }, ErrJournalArtifactHash},
      {"not hex", [&](swapRecord& r) { r.Artifacts[manifest] = std::string(64, 'g'); },
       ErrJournalArtifactHash},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps the changes from adding up.
    swapRecord r = ValidRecord();
    c.change(r);
    // The arguments carry trailing slashes because validate cleans them, while the record's own
    // paths must already be clean.
    base::Error err = r.validate("/srv/repos/r1/", "/srv/archive/");
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(err.is(c.want)) << c.name << ": " << err.text();
    }
  }
}

TEST(SwapJournal, CompactSortedAndReadBack) {
  swapRecord r = ValidRecord();
  r.Artifacts[std::string(kTag) + ".r40-r42.dump.gz"] = base::Sha256Hex("d");
  base::Result<std::string> text = encodeSwapJournal(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // rfind from position 0 can match only at the start. The members come in the order json_members
  // lists them.
  EXPECT_EQ(text->rfind("{\"schema\":\"torvex.svn-swap/v1\",\"repo\":\"/srv/repos/r1\",\"work\":", 0),
            0u);
  // Map order: after the common tag, .l sorts before .r.
  EXPECT_LT(text->find(".log.xml"), text->find(".r40-r42.dump.gz"));
  EXPECT_EQ(text->find("\"reason\""), std::string::npos);
  EXPECT_EQ(text->find("\"dump_range\""), std::string::npos);

  Scratch dir;
  // White space after the value is allowed and must not count as trailing data.
  WriteText(dir / "j", *text + " \n\t", 0600);
  base::Result<swapRecord> back = readSwapJournal(dir / "j");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->meta, r.meta);
  EXPECT_EQ(back->Artifacts, r.Artifacts);
}

TEST(SwapJournal, UntrustworthyFilesAreRefused) {
  Scratch dir;
  const std::string good = *encodeSwapJournal(ValidRecord());
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string error;  // exact text, or a prefix ending in "*"
  };
  // Padding the good journal with spaces tests the limit from both sides: 65,536 bytes pass and
  // one more fails.
  const std::vector<Case> cases = {
      {"65,537 bytes", [&](const std::string& p) { WriteText(p, good + std::string(65537 - good.size(), ' ')); },
       "invalid swap journal file"},
      {"65,536 bytes", [&](const std::string& p) { WriteText(p, good + std::string(65536 - good.size(), ' ')); },
       ""},
      {"symbolic link",
       [&](const std::string& p) {
         // The link's target is a good journal, so the link alone is the reason for refusal.
         WriteText(p + ".real", good);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "invalid swap journal file"},
      {"directory", [&](const std::string& p) { std::filesystem::create_directories(p); },
       "invalid swap journal file"},
      {"second value", [&](const std::string& p) { WriteText(p, good + good); }, "trailing swap journal data"},
      {"trailing text", [&](const std::string& p) { WriteText(p, good + " x"); }, "trailing swap journal data"},
      {"unknown member",
       [&](const std::string& p) { WriteText(p, "{\"schema\":\"torvex.svn-swap/v1\",\"extra\":1}"); },
       "json: unknown field \"extra\""},
      {"not json", [&](const std::string& p) { WriteText(p, "swap"); }, "invalid character*"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("j" + std::to_string(n++));
    c.make(path);
    base::Result<swapRecord> got = readSwapJournal(path);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(got) << c.name;
      // The star is cut off before comparing, so invalid character* matches on its first 17
      // characters.
      EXPECT_EQ(got.error().text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
          << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace torvex::svnrotate
