// The intake quarantine between its two accounts: _torvex-links receives
// uploads into a root of _torvex-links:_torvex-public 0770, and the upload
// reaper's side, run as _torvex-state, reads and removes them, and reads
// nothing else that the links account could point it at.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "public-shares/intake/store.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/sshd_harness.hpp"
#include "tests/harness/upload_channel_fixture.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::tests {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadText;
using base::testing::WriteText;
using publicshares::intake::Record;
using publicshares::intake::Store;

constexpr const char* kChannel = "0c000000-0000-4000-8000-000000000003";
const std::string kToken(64, 'b');

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class IntakeAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<e2e::StateAccount> state = e2e::EnsureStateAccounts();
    ASSERT_TRUE(state) << state.error().text();
    base::Result<e2e::StateAccount> links = e2e::EnsureLinksAccount();
    ASSERT_TRUE(links) << links.error().text();
    state_ = *state;
    links_ = *links;
    const struct group* pub = ::getgrnam("_torvex-public");
    ASSERT_NE(pub, nullptr);
    public_gid_ = pub->gr_gid;
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("intake-accounts-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    base::Result<std::string> helper = base::testing::StageProgram(TORVEX_INTAKE_REAPER_SIDE, dir_);
    ASSERT_TRUE(helper) << helper.error().text();
    helper_ = *helper;
    ASSERT_EQ(::mkdir(root().c_str(), 0770), 0);
    ASSERT_EQ(::chown(root().c_str(), links_.uid, public_gid_), 0);
    ASSERT_EQ(::chmod(root().c_str(), 0770), 0);
    // What only the state account may read: what a planted link would reach.
    ASSERT_EQ(::mkdir(stateDir().c_str(), 0700), 0);
    ASSERT_EQ(::chown(stateDir().c_str(), state_.uid, state_.gid), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string root() const { return root_.empty() ? dir_ + "/intake" : root_; }
  std::string stateDir() const { return dir_ + "/state"; }

  // Uploads accepted by the store as _torvex-links, in a child that became
  // that account; their ids in order.
  std::vector<std::string> AcceptAsLinks(
      const std::vector<std::pair<std::string, std::string>>& files) {
    base::Result<base::testing::ChildResult> child =
        base::testing::RunInChild([&]() -> std::string {
          if (!base::testing::DropToAccount("_torvex-links")) return "drop failed";
          std::vector<std::string> ids;
          for (std::size_t i = 0; i < files.size(); ++i) {
            Store store;
            store.Root = root();
            store.MaxBytes = 1 << 20;
            // Every other upload under the budget and the write check, so
            // both ways of receiving are read back.
            if (i % 2 == 0) {
              store.MaxUploadsPerChannel = 100;
              store.CheckWrite = [] { return base::Error(); };
            }
            const std::string& data = files[i].second;
            std::size_t at = 0;
            base::ByteSource body = [&](char* out, std::size_t size) -> base::Result<std::size_t> {
              const std::size_t n = std::min(size, data.size() - at);
              std::copy_n(data.data() + at, n, out);
              at += n;
              return n;
            };
            base::Result<Record> r =
                store.Accept(kChannel, "realm", "drop", kToken, files[i].first, body);
            if (!r) return "accept: " + r.error().text();
            ids.push_back(r->UploadID);
          }
          return base::testing::PackTexts(ids);
        });
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return {};
    std::vector<std::string> ids = base::testing::UnpackTexts(child->output);
    EXPECT_EQ(ids.size(), files.size()) << child->output;
    return ids;
  }

  // The reaper's side as _torvex-state (20 s at most); its exit code and
  // output.
  std::pair<int, std::string> AsState(const std::vector<std::string>& args) {
    base::Command cmd;
    const std::vector<std::string> prefix = e2e::AsStateAccount("_torvex-state");
    cmd.path = prefix[0];
    cmd.args.assign(prefix.begin() + 1, prefix.end());
    cmd.args.push_back(helper_);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    const e2e::Outcome r = e2e::RunCommand(std::move(cmd), std::chrono::seconds(20));
    return {r.status, r.out + r.err};
  }
  std::vector<std::string> ListedIds() {
    auto [code, out] = AsState({"list", root()});
    EXPECT_EQ(code, 0) << out;
    std::vector<std::string> ids;
    for (const std::string& line : Lines(out)) ids.push_back(line.substr(0, line.find(' ')));
    return ids;
  }
  // A file planted by the links account (made here, owned by it).
  void Plant(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), links_.uid, public_gid_), 0) << path;
  }
  // A state-owned file outside the quarantine.
  std::string Secret(const std::string& name, const std::string& text) {
    const std::string path = stateDir() + "/" + name;
    EXPECT_TRUE(WriteText(path, text, 0600));
    EXPECT_EQ(::chown(path.c_str(), state_.uid, state_.gid), 0);
    return path;
  }

  e2e::StateAccount state_;
  e2e::StateAccount links_;
  gid_t public_gid_ = 0;
  std::string dir_;
  std::string root_;  // set: the quarantine of a links harness
  std::string helper_;
};

TEST_F(IntakeAccountsTest, WhatTheLinksAccountAcceptsTheStateAccountReadsAndRemoves) {
  const std::string first = "first file\n";
  const std::string second(200000, 'x');
  const std::vector<std::string> ids = AcceptAsLinks({{"a.pdf", first}, {"b.txt", second}});
  ASSERT_EQ(ids.size(), 2u);
  // Everything the links account made carries the root's group.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, links_.uid) << entry.path();
    EXPECT_EQ(st.st_gid, public_gid_) << entry.path();
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0770u : 0660u) << entry.path();
  }

  auto [code, out] = AsState({"list", root()});
  ASSERT_EQ(code, 0) << out;
  std::vector<std::string> want = {
      ids[0] + " " + std::to_string(first.size()) + " " + base::Sha256Hex(first) + " a.pdf",
      ids[1] + " " + std::to_string(second.size()) + " " + base::Sha256Hex(second) + " b.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Lines(out), want);

  // Claimed, read and released: listed again; then claimed, read, removed.
  std::tie(code, out) = AsState({"take", root(), ids[0], "release"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, std::to_string(first.size()) + " " + base::Sha256Hex(first) + "\n");
  EXPECT_EQ(ListedIds().size(), 2u);
  for (const std::string& id : ids) {
    std::tie(code, out) = AsState({"take", root(), id, "remove"});
    EXPECT_EQ(code, 0) << out;
    EXPECT_FALSE(fs::exists(root() + "/" + id));
  }
  EXPECT_TRUE(ListedIds().empty());
  // A removed upload is not there to claim; removing it again succeeds.
  std::tie(code, out) = AsState({"take", root(), ids[0], "remove"});
  EXPECT_NE(code, 0);
  std::tie(code, out) = AsState({"remove", root(), ids[0]});
  EXPECT_EQ(code, 0) << out;
  // The links account still receives after the state account held the
  // budget lock.
  EXPECT_EQ(AcceptAsLinks({{"c.pdf", "again"}}).size(), 1u);
}

TEST_F(IntakeAccountsTest, PlantedLinksAndOversizedRecordsAreNotRead) {
  const std::vector<std::string> ids =
      AcceptAsLinks({{"a.pdf", "a"}, {"b.pdf", "b"}, {"c.pdf", "c"}, {"d.pdf", "d"}});
  ASSERT_EQ(ids.size(), 4u);
  auto up = [&](int i) { return root() + "/" + ids[i]; };
  // READY a link to a state-owned marker.
  fs::remove(up(0) + "/READY");
  fs::create_symlink(Secret("ready", ids[0] + "\n"), up(0) + "/READY");
  Plant(up(0) + "/READY");
  // meta.json a link to a state-owned copy of the upload's own record: were
  // it followed, the upload would be listed.
  const std::string record = ReadText(up(1) + "/meta.json");
  fs::remove(up(1) + "/meta.json");
  fs::create_symlink(Secret("meta.json", record), up(1) + "/meta.json");
  Plant(up(1) + "/meta.json");
  // meta.json still a record, but past the bound.
  const std::string big = ReadText(up(2) + "/meta.json");
  ASSERT_TRUE(WriteText(up(2) + "/meta.json", big + std::string(16385 - big.size(), ' '), 0660));
  Plant(up(2) + "/meta.json");

  EXPECT_EQ(ListedIds(), std::vector<std::string>{ids[3]});
  // Removal takes the links away, never their targets.
  auto [code, out] = AsState({"remove", root(), ids[1]});
  EXPECT_EQ(code, 0) << out;
  EXPECT_FALSE(fs::exists(up(1)));
  EXPECT_EQ(ReadText(stateDir() + "/meta.json"), record);
  std::tie(code, out) = AsState({"remove", root(), ids[0]});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(ReadText(stateDir() + "/ready"), ids[0] + "\n");
}

TEST_F(IntakeAccountsTest, RemoveLeavesWhatALinkInsideAnUploadPointsAt) {
  const std::vector<std::string> ids = AcceptAsLinks({{"a.pdf", "a"}});
  ASSERT_EQ(ids.size(), 1u);
  const std::string up = root() + "/" + ids[0];
  const std::string keep = stateDir() + "/keep";
  ASSERT_EQ(::mkdir(keep.c_str(), 0700), 0);
  ASSERT_EQ(::chown(keep.c_str(), state_.uid, state_.gid), 0);
  Secret("keep/file", "kept");
  // A link to the outside directory, and one inside a real subdirectory.
  fs::create_directory_symlink(keep, up + "/out");
  Plant(up + "/out");
  ASSERT_EQ(::mkdir((up + "/nested").c_str(), 0770), 0);
  ASSERT_EQ(::chmod((up + "/nested").c_str(), 0770), 0);
  Plant(up + "/nested");
  fs::create_directory_symlink(keep, up + "/nested/out");
  Plant(up + "/nested/out");
  auto [code, out] = AsState({"take", root(), ids[0], "remove"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "1 " + base::Sha256Hex("a") + "\n");
  EXPECT_FALSE(fs::exists(up));
  EXPECT_EQ(ReadText(keep + "/file"), "kept");
}

// The whole way: files POSTed through nginx to torvex-links as
// _torvex-links, then read and removed by the reaper's side as
// _torvex-state.
TEST_F(IntakeAccountsTest, WhatThePageAcceptsTheStateAccountReadsAndRemoves) {
  e2e::LinksSettings settings;
  settings.intake = true;
  settings.max_uploads_per_channel = 10;
  base::Result<std::unique_ptr<e2e::LinksHarness>> links =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  ASSERT_TRUE(links) << links.error().text();
  const e2e::LinksHarness& h = **links;
  e2e::PublishUploadChannel(h.authority(), e2e::UploadChannel());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"raport.pdf", "%PDF-1.4 first"}, {"dane.csv", std::string(150000, 'c')}};
  for (const auto& [name, data] : files) {
    const std::string file = h.dir() + "/" + name;
    ASSERT_TRUE(WriteText(file, data, 0644));
    e2e::CurlReply r = e2e::Curl(h.URL(e2e::kUploadPath),
                                 {"-H", "Accept: application/json", "-F", "file=@" + file});
    ASSERT_EQ(r.status, 202) << r.body << h.Log("links.log");
  }
  root_ = h.intake_root();
  auto [code, out] = AsState({"list", root_});
  ASSERT_EQ(code, 0) << out;
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), files.size()) << out;
  for (const std::string& line : lines) {
    const std::string id = line.substr(0, line.find(' '));
    std::tie(code, out) = AsState({"take", root_, id, "remove"});
    EXPECT_EQ(code, 0) << out;
    // What the state account read is the size and digest the page recorded.
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(line.substr(id.size() + 1).starts_with(out.substr(0, out.size() - 1) + " "))
        << line << " / " << out;
    bool known = false;
    for (const auto& [name, data] : files) {
      known = known || line == id + " " + std::to_string(data.size()) + " " +
                                   base::Sha256Hex(data) + " " + name;
    }
    EXPECT_TRUE(known) << line;
    EXPECT_FALSE(fs::exists(root_ + "/" + id));
  }
  EXPECT_TRUE(ListedIds().empty());
}

}  // namespace
}  // namespace torvex::tests
