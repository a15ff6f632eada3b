/*
 * Checks how upload channel files on disk change the parent and state of shelf records held in
 * memory. A table of cases starts each time from the same four repositories and an empty
 * directory, changes one thing, runs the projection and compares either the error text or the
 * resulting shelf. A separate test covers a publisher with no state root, where nothing may
 * change.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::AuthorityRecords;

// The first two are realm ids and the rest repository ids. They differ in their leading
// characters, which is enough to tell them apart in a failure message.
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kOther[] = "1e9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kParent[] = "a1111111-2222-4333-8444-555555555555";
constexpr char kParent2[] = "a2222222-2222-4333-8444-555555555555";
constexpr char kShelf[] = "b1111111-2222-4333-8444-555555555555";
constexpr char kTrash[] = "c1111111-2222-4333-8444-555555555555";

// Builds the text of one channel record. An empty shelf leaves the whole manifest member out, so
// Channel(kOwner, "active", "", "") goes straight from the state to future_member.
std::string Channel(const std::string& owner, const std::string& state, const std::string& shelf,
                    const std::string& parent) {
  std::string manifest = shelf.empty() ? "" :
      R"(,"manifest":{"upload_repo_id":")" + shelf + R"(","authority_repo_id":")" + parent +
      R"(","slug":"ignored"})";
  // The additional future_member is in every record built here, so the successful cases also show
  // that an unknown member does not make a channel invalid.
  return R"({"schema":"torvex.upload-channel/v1","channel_id":"x","owner_realm":")" + owner +
         R"(","state":")" + state + "\"" + manifest + R"(,"future_member":1})";
}

class ShelfProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("shelf-parent-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    Init();
  }
  // Separate from SetUp so that the table test can return to the starting state before each case.
  // Assigning whole records also undoes state and parent changes made by the previous case.
  void Init() {
    publisher_.ServiceWC = dir_ + "/wc";
    publisher_.PublicShareStateRoot = dir_ + "/public";
    AuthorityRecords r("");
    repos_[kParent] = r.RepoRecord(kParent, kOwner);
    repos_[kParent2] = r.RepoRecord(kParent2, kOwner);
    // The shelf starts as initializing, the only state from which the projection may activate it.
    repos_[kShelf] = r.RepoRecord(kShelf, kOwner, "initializing", "upload_shelf");
    // This repository has a purpose but is not a shelf, which makes it unfit to be a parent.
    repos_[kTrash] = r.RepoRecord(kTrash, kOwner, "active", "upload_trash");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Private, as the channel store writes its records.
  void PutChannel(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/public/upload-channels/" + name;
    testing::WriteText(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }

  std::string dir_;
  ServicePublisher publisher_;
  GrantRepositories repos_;
};

TEST_F(ShelfProjectionTest, Rules) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // When this is set, the two fields below are not compared.
    const char* want_error;  // "" = success
    const char* want_parent;
    const char* want_state;
  };
  const std::vector<Case> cases = {
      {"active channel and parent activate the shelf",
       [&] { PutChannel("1.json", Channel(kOwner, "active", kShelf, kParent)); }, "", kParent,
       "active"},
      {"revoked channel pairs without activating",
       [&] { PutChannel("1.json", Channel(kOwner, "revoked", kShelf, kParent)); }, "", kParent,
       "initializing"},
      {"initializing parent does not activate",
       [&] {
         // The channel is active, so the parent's state alone holds the shelf back.
         repos_[kParent].state = "initializing";
         PutChannel("1.json", Channel(kOwner, "active", kShelf, kParent));
       },
       "", kParent, "initializing"},
      {"disabled shelf keeps its state",
       [&] {
         repos_[kShelf].state = "disabled";
         PutChannel("1.json", Channel(kOwner, "active", kShelf, kParent));
       },
       "", kParent, "disabled"},
      {"deleted channel contributes nothing",
       [&] { PutChannel("1.json", Channel(kOwner, "deleted", kShelf, kParent)); }, "", "",
       "initializing"},
      {"channel without manifest contributes nothing",
       [&] { PutChannel("1.json", Channel(kOwner, "active", "", "")); }, "", "", "initializing"},
      {"unknown parent contributes nothing",
       [&] {
         // This id is a well-formed UUID that has no entry in repos_. The channel is skipped
         // without an error.
         PutChannel("1.json", Channel(kOwner, "active", kShelf,
                                      "f1111111-2222-4333-8444-555555555555"));
       },
       "", "", "initializing"},
      {"stored parent is cleared without channels",
       [&] { repos_[kShelf].parent_repo_id = kParent2; }, "", "", "initializing"},
      {"other names and directories are passed over",
       [&] {
         // Neither entry could be decoded as a channel, so success shows that they were not read:
         // one lacks the .json ending, and the other has it but is a directory.
         PutChannel("notes.txt", "not json");
         std::filesystem::create_directories(dir_ + "/public/upload-channels/dir.json");
       },
       "", "", "initializing"},
      {"same parent twice is fine",
       [&] {
         // Whichever file is read first sets the parent, and the other finds the same id there.
         // The active one is enough to activate the shelf.
         PutChannel("1.json", Channel(kOwner, "active", kShelf, kParent));
         PutChannel("2.json", Channel(kOwner, "revoked", kShelf, kParent));
       },
       "", kParent, "active"},
      {"two parents conflict",
       [&] {
         // The outcome does not depend on the order of reading: the second channel meets a parent
         // that differs from its own.
         PutChannel("1.json", Channel(kOwner, "active", kShelf, kParent));
         PutChannel("2.json", Channel(kOwner, "active", kShelf, kParent2));
       },
       "conflicting upload shelf parents", "", ""},
      {"parent with a purpose",
       [&] { PutChannel("1.json", Channel(kOwner, "active", kShelf, kTrash)); },
       "upload shelf authority mismatch", "", ""},
      {"shelf that is no shelf",
       [&] { PutChannel("1.json", Channel(kOwner, "active", kParent2, kParent)); },
       "upload shelf authority mismatch", "", ""},
      {"channel of another realm",
       [&] { PutChannel("1.json", Channel(kOther, "active", kShelf, kParent)); },
       "upload shelf authority mismatch", "", ""},
      {"record that is no channel",
       [&] { PutChannel("1.json", R"({"schema":"torvex.public-share/v1"})"); },
       "invalid upload channel during shelf projection", "", ""},
      {"record that does not decode", [&] { PutChannel("1.json", "{"); },
       "invalid upload channel during shelf projection", "", ""},
      {"relative state root", [&] { publisher_.PublicShareStateRoot = "public"; },
       "upload state root must be absolute", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty directory removes the channel files of the previous case. A case that
    // writes no channel therefore runs without an upload-channels directory, which must count as
    // having no channels.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // Also restores the absolute state root, which one case replaces with a relative one.
    Init();
    c.setup();
    base::Error err = publisher_.projectShelfParents(repos_);
    if (*c.want_error) {
      EXPECT_EQ(err.text(), c.want_error);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(repos_[kShelf].parent_repo_id, c.want_parent);
    EXPECT_EQ(repos_[kShelf].state, c.want_state);
    // A parent is only read by the projection and must not gain a parent itself.
    EXPECT_EQ(repos_[kParent].parent_repo_id, "");
  }
}

TEST_F(ShelfProjectionTest, WithoutStateRootEverythingStaysAsStored) {
  publisher_.PublicShareStateRoot.clear();
  repos_[kShelf].parent_repo_id = kParent2;
  // This record does not decode and would give an error if it were read, so success shows that the
  // early return came first.
  PutChannel("1.json", "{");
  const GrantRepositories before = repos_;
  EXPECT_FALSE(publisher_.projectShelfParents(repos_));
  // Comparing the whole map also shows that the stored parent was not cleared, as it would be with
  // a state root set.
  EXPECT_EQ(repos_, before);
}

}  // namespace
}  // namespace torvex::repoworker
