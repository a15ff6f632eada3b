/*
 * Checks the generation journal in a temporary directory with a settable clock: repeated and
 * conflicting creation, the refusals of Load, and which changes Save accepts. Save is driven by a
 * table that walks one upload from receiving to rejected, each accepted case becoming the start of
 * the next. The last two tests call validateRecord and DecodeRecord without touching the disk, on
 * records and texts made by hand.
 */
#include "internal/whaleworker/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.hpp"
#include "internal/whaleworker/errors.hpp"

namespace torvex::whaleworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = vadir::v1;

constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kGen = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOther = "11111111-2222-4333-8444-666666666666";

// The 100 expected bytes are what the byte counts in the Save and validation tests are measured
// against.
v1::Identity identity(const char* gen = kGen) {
  return {kRepo, "big/file.iso", gen, 100, std::string(64, 'c')};
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("journal-");
    journal_.Root = dir_ + "/generations";
    // Reads now_ at each call, so time added to it shows up in any later stamp.
    journal_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  base::Time now_ = base::Time::FromUnix(1700000000);
  Journal journal_;
};

TEST_F(JournalTest, CreateIsIdempotentAndConflictsOnAnyDifference) {
  base::Result<Record> first = journal_.Create(identity(), "put");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->State, "receiving");
  EXPECT_EQ(first->BytesHave, 0);
  // Moves the clock so that a rewritten record would carry another stamp and fail the comparison.
  now_ = now_.add(std::chrono::hours(1));
  base::Result<Record> again = journal_.Create(identity(), "put");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);  // the first created_at, nothing rewritten

  using Edit = std::function<void(v1::Identity&, std::string&)>;
  // Each edit changes one thing and keeps the generation id, so the stored record is found and
  // compared.
  const Edit edits[] = {
      [](v1::Identity& id, std::string&) { id.sha256 = std::string(64, 'd'); },
      [](v1::Identity& id, std::string&) { id.expected_size = 101; },
      [](v1::Identity& id, std::string&) { id.logical_path = "other"; },
      [](v1::Identity&, std::string& dir) { dir = "get"; },
  };
  for (const Edit& edit : edits) {
    v1::Identity id = identity();
    std::string dir = "put";
    edit(id, dir);
    base::Result<Record> conflict = journal_.Create(id, dir);
    ASSERT_FALSE(conflict);
    EXPECT_TRUE(conflict.error().is(ErrGenerationConflict));
  }
  // An unknown direction is refused before the disk is changed, so this adds no entry to the root
  // counted below.
  EXPECT_EQ(journal_.Create(identity(kOther), "sideways").error().text(), "invalid Vadir direction");
  // Nothing but the generation directory is left in the root.
  int entries = 0;
  // A leftover `.generation-*.tmp` directory from a Create would show up here.
  for (const auto& e : fs::directory_iterator(journal_.Root)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), kGen);
  }
  EXPECT_EQ(entries, 1);
  struct stat st{};
  ASSERT_EQ(::stat((journal_.Root + "/" + kGen + "/state.json").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is the mode writeRecord asks for.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, LoadRules) {
  base::Result<std::optional<Record>> missing = journal_.Load(kGen);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The uppercase A at the end is what makes this id not canonical.
  EXPECT_EQ(journal_.Load("11111111-2222-4333-8444-55555555555A").error().text(),
            "generation_id must be a canonical UUID");
  ASSERT_TRUE(journal_.Create(identity(), "put"));
  fs::create_directories(journal_.Root + "/" + kOther);
  // A valid record under the wrong name: its generation_id is kGen while the directory is kOther.
  fs::copy_file(journal_.Root + "/" + kGen + "/state.json",
                journal_.Root + "/" + kOther + "/state.json");
  EXPECT_EQ(journal_.Load(kOther).error().text(), "invalid Vadir journal: generation path mismatch");
  // The root is checked first, so nothing is read relative to the working directory.
  Journal relative{"gen", {}};
  EXPECT_EQ(relative.Load(kGen).error().text(), "Vadir journal root must be absolute");
}

TEST_F(JournalTest, SaveRules) {
  base::Result<Record> created = journal_.Create(identity(), "put");
  ASSERT_TRUE(created);
  using Edit = std::function<void(Record&)>;
  struct Case {
    Edit edit;
    std::string error;  // empty: the save succeeds and becomes the next base
  };
  // The order matters, as an accepted case changes the base of those after it. BytesHave goes from
  // 0 to 60 to 100; once validating is stored, the commit base becomes 7 and later the revision 5,
  // which then blocks publishing since 5 is not above 7.
  const Case cases[] = {
      {[](Record& r) { r.State = "validating"; r.BytesHave = 50; },
       "PUT cannot leave receiving before all bytes are durable"},
      {[](Record& r) { r.BytesHave = 60; }, ""},
      {[](Record& r) { r.BytesHave = 59; }, "Vadir durable offset cannot decrease"},
      {[](Record& r) { r.CreatedAt = "2020-01-01T00:00:00Z"; },
       "Vadir generation identity conflict"},
      {[](Record& r) { r.Identity.sha256 = std::string(64, 'e'); },
       "Vadir generation identity conflict"},
      {[](Record& r) { r.State = "committing"; r.BytesHave = 100; },
       "invalid Vadir state transition receiving -> committing"},
      {[](Record& r) { r.State = "validating"; r.BytesHave = 100; }, ""},
      {[](Record& r) { r.State = "receiving"; },
       "invalid Vadir state transition validating -> receiving"},
      {[](Record& r) { r.CommitBaseRevision = 7; }, "published generation requires a positive revision"},
      {[](Record& r) { r.CommitBaseRevision = 7; r.CommitBaseKnown = true; }, ""},
      {[](Record& r) { r.CommitBaseRevision = 8; },
       "Vadir commit base revision is immutable once recorded"},
      {[](Record& r) { r.State = "committing"; }, ""},
      {[](Record& r) { r.State = "published"; r.Revision = 7; },
       "published generation requires a positive revision"},
      {[](Record& r) { r.Revision = 5; }, ""},
      {[](Record& r) { r.Revision = 6; }, "Vadir revision is immutable once recorded"},
      {[](Record& r) { r.Revision = 0; }, "Vadir revision is immutable once recorded"},
      {[](Record& r) { r.State = "published"; r.Revision = 5; },
       "published generation requires a positive revision"},
      {[](Record& r) { r.State = "rejected"; }, ""},
      {[](Record& r) { r.State = "cancelled"; }, "invalid Vadir state transition rejected -> cancelled"},
  };
  Record current = *created;
  int i = 0;
  for (const Case& c : cases) {
    // Edits a copy, so a refused change is dropped and the next case starts from the last stored
    // record.
    Record next = current;
    c.edit(next);
    base::Error err = journal_.Save(next);
    // An Error without a failure has empty text, which matches the empty string in the table.
    EXPECT_EQ(err.text(), c.error) << "case " << i;
    if (!err) {
      base::Result<std::optional<Record>> stored = journal_.Load(kGen);
      ASSERT_TRUE(stored && *stored);
      // Holds although Save sets UpdatedAt, because it stamps `next` itself.
      EXPECT_EQ(**stored, next) << "case " << i;
      current = next;
    }
    ++i;
  }
  // A valid record whose directory was never created: Save updates, it does not create.
  Record ghost = *created;
  ghost.Identity.generation_id = kOther;
  EXPECT_EQ(journal_.Save(ghost).text(), "Vadir generation does not exist");
}

TEST(ValidateRecord, PublishedNeedsARevisionAfterTheBase) {
  Record r;
  r.Schema = std::string(kGenerationSchema);
  r.Identity = identity();
  r.Direction = "put";
  r.State = "published";
  r.BytesHave = 100;
  // The half second shows that fractional seconds are accepted.
  r.CreatedAt = r.UpdatedAt = "2026-01-01T00:00:00.5Z";
  r.CommitBaseKnown = true;
  r.CommitBaseRevision = 7;
  // Equal to the base, thus not a revision after it; 8 is the lowest that passes.
  r.Revision = 7;
  EXPECT_EQ(validateRecord(r).text(), "published generation requires a positive revision");
  r.Revision = 8;
  EXPECT_FALSE(validateRecord(r));
  r.UpdatedAt = "yesterday";
  EXPECT_EQ(validateRecord(r).text(), "updated_at is invalid");
  r.UpdatedAt = r.CreatedAt;
  // Published exists only for PUT, and the states of a direction are consulted before byte counts
  // and revisions.
  r.Direction = "get";
  EXPECT_EQ(validateRecord(r).text(), "state is invalid for Vadir direction");
  r.State = "local";
  // One byte short of the expected 100, so local is refused.
  r.BytesHave = 99;
  EXPECT_EQ(validateRecord(r).text(), "GET cannot verify before all bytes are durable");
}

TEST(DecodeRecord, LenientAndChecked) {
  // Accepted in spite of the unknown member `future` and an updated_at whose +02:00 offset puts it
  // two hours before created_at.
  const std::string good =
      "{\"schema\":\"torvex.vadir-generation/v1\",\"identity\":{\"logical_repo_id\":\"" +
      std::string(kRepo) + "\",\"logical_path\":\"a\",\"generation_id\":\"" + kGen +
      "\",\"expected_size\":5,\"sha256\":\"" + std::string(64, 'a') +
      "\"},\"direction\":\"put\",\"state\":\"receiving\",\"bytes_have\":0,\"created_at\":"
      "\"2026-01-01T00:00:00Z\",\"updated_at\":\"2026-01-01T00:00:00+02:00\",\"future\":1}";
  EXPECT_TRUE(DecodeRecord(good));
  // A number where a string belongs fails in decoding, before any rule is checked.
  base::Result<Record> bad = DecodeRecord("{\"schema\":1}");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(bad.error().text().rfind("decode Vadir journal: ", 0), 0u) << bad.error().text();
  // The schema is checked first, so the absent identity is not what gets reported.
  base::Result<Record> schema = DecodeRecord("{\"schema\":\"x\"}");
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().text(), "invalid Vadir journal: unsupported generation schema");
}

}  // namespace
}  // namespace torvex::whaleworker
