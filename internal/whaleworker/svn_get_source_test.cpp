/*
 * Runs an SVN get source against a real repository that svnadmin creates in a temporary directory
 * and svnmucc fills, so the tests need those tools and svnlook under /usr/bin. Each commit returns
 * the identity a reader should later get back, and that identity is what Discover, Quote and
 * Materialize are checked against. The order of the commits fixes the revision numbers the
 * expectations rely on, since a new repository starts at r0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/get_source.hpp"
#include "internal/whaleworker/svn_publisher.hpp"
#include "internal/whaleworker/testing.hpp"

namespace torvex::whaleworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = vadir::v1;

constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Revisions made with svnmucc as the publisher makes them: each with or
// without the generation properties.
class SVNGetSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("getsource-");
    repo_ = dir_ + "/repo";
    run("/usr/bin/svnadmin", {"create", repo_});
    source_.SVNLook = "/usr/bin/svnlook";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // ASSERT_TRUE needs a function returning void and leaves this function alone: after a failed
  // tool the caller still runs on, with the failure recorded.
  void run(const std::string& program, const std::vector<std::string>& args) {
    base::Result<std::string> out = RunTool(base::Background(), program, args, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(out) << out.error().text();
  }
  // Commits `data` at the file of "a/file.bin"; with a generation id, as
  // the publisher does.
  v1::Identity commit(const std::string& data, const std::string& gen, bool first) {
    const std::string payload = dir_ + "/payload";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before svnmucc reads the file.
    std::ofstream(payload, std::ios::binary | std::ios::trunc) << data;
    const std::string root = "file://" + repo_;
    std::vector<std::string> args = {"--non-interactive", "-m", "x"};
    if (!gen.empty()) {
      args.insert(args.end(), {"--with-revprop", "torvex:vadir-generation=" + gen,
                               "--with-revprop",
                               "torvex:vadir-sha256=" + testing::Sha256Of(data)});
    }
    if (first) {
      // The parents must stand before the put in the same commit. Later commits leave them out,
      // because mkdir fails on a path that exists.
      args.insert(args.end(), {"mkdir", root + "/.torvex-whales", "mkdir", root + "/.torvex-whales/a"});
    }
    args.insert(args.end(), {"put", payload, root + "/.torvex-whales/a/file.bin"});
    run("/usr/bin/svnmucc", args);
    return {kRepo, "a/file.bin", gen, static_cast<std::int64_t>(data.size()),
            testing::Sha256Of(data)};
  }
  std::string dir_, repo_;
  SVNGetSource source_;
};

TEST_F(SVNGetSourceTest, DiscoverQuoteAndMaterialize) {
  // Different lengths give r1 and r2 different sizes and digests, so mixing them up cannot pass.
  const std::string one = testing::OffsetBytes(1000), two = testing::OffsetBytes(1500);
  const v1::Identity first = commit(one, "11111111-2222-4333-8444-000000000001", true);   // r1
  const v1::Identity second = commit(two, "11111111-2222-4333-8444-000000000002", false);  // r2
  commit("plain", "", false);                                                           // r3

  struct Case {
    std::int64_t snapshot;
    std::optional<v1::Identity> identity;
    std::int64_t published;
  };
  // Snapshot 1 must yield the first identity although r2 has already changed the same file.
  for (const Case& c : {Case{1, first, 1}, Case{2, second, 2}}) {
    auto found = source_.Discover(base::Background(), repo_, kRepo, "a/file.bin", c.snapshot);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->first, *c.identity);
    EXPECT_EQ(found->second, c.published);
  }
  // The last change at r3 carries no generation: the property query fails.
  auto plain = source_.Discover(base::Background(), repo_, kRepo, "a/file.bin", 3);
  // Snapshot 3 does not fall back to r2, the newest revision with a generation.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text().rfind("svnlook Vadir metadata: ", 0), 0u) << plain.error().text();
  auto none = source_.Discover(base::Background(), repo_, kRepo, "b/other.bin", 3);
  ASSERT_FALSE(none);

  // An error converts to true, so EXPECT_FALSE means the quote succeeded. The copies below each
  // change one field of this accepted identity.
  EXPECT_FALSE(source_.Quote(base::Background(), repo_, 2, second));
  v1::Identity other_gen = second;
  other_gen.generation_id = "11111111-2222-4333-8444-000000000009";
  EXPECT_EQ(source_.Quote(base::Background(), repo_, 2, other_gen).text(),
            "Vadir generation does not match revision");
  v1::Identity other_sha = second;
  other_sha.sha256 = std::string(64, 'f');
  EXPECT_TRUE(source_.Quote(base::Background(), repo_, 2, other_sha).is(ErrDigestMismatch));
  v1::Identity other_size = second;
  other_size.expected_size = 1499;
  EXPECT_EQ(source_.Quote(base::Background(), repo_, 2, other_size).text(),
            "Vadir size does not match revision");

  const std::string dest = dir_ + "/dest";
  // The destination already exists, and the comparison with exactly 1000 bytes shows its old text
  // is replaced, not added to.
  std::ofstream(dest) << "old content that is longer than nothing";
  ASSERT_FALSE(source_.Materialize(base::Background(), repo_, 1, dest, first));
  std::ifstream in(dest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), one);

  // Without a path for SVNLook the quote is refused, even for an identity accepted above.
  SVNGetSource incomplete;
  EXPECT_EQ(incomplete.Quote(base::Background(), repo_, 2, second).text(),
            "Vadir SVN GET source is incomplete");
}

}  // namespace
}  // namespace torvex::whaleworker
