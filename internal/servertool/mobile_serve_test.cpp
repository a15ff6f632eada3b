// The serve path of the mobile entry in process: a configuration of its
// own, a real repository and client view, one request per run.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "internal/mobileworker/svn_testing.hpp"
#include "internal/servertool/mobile_entry.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/envelope.hpp"
#include "pkg/mobile/v1/frame.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/serverconfig/testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
namespace v1 = mobile::v1;
namespace mt = mobileworker::testing;

// The client id is used twice, in the view written by SetUp and in the arguments of each run; the
// two must agree or the request is denied.
constexpr char kRealm[] = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr char kClient[] = "1d2e3f40-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr char kRepo[] = "a0000000-0000-4000-8000-00000000000a";
constexpr char kRequest[] = "0b9c7a1e-2d3f-4a5b-9c8d-7e6f5a4b3c2d";

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty, as it
// would then match at every step without end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class MobileServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string config = serverconfig::testing::MinimalServerJSON();
    // Moves the fixed system paths of the minimal configuration into the scratch directory. Only
    // the matching front part is exchanged, so paths below it move along, as with the service
    // working copy under act.
    config = replaceAll(config, "/var/torvex-activation", dir_ / "act");
    config = replaceAll(config, "/srv/torvex/repos", dir_ / "repos");
    config = replaceAll(config, "/var/torvex-results", dir_ / "results");
    config = replaceAll(config, "/var/torvex-onboarding", dir_ / "onboarding");
    config = replaceAll(config, "/var/torvex-mobile/tmp", dir_ / "tmp");
    serverconfig::testing::WriteFile(dir_ / "server.json", config);
    fs::create_directories(dir_ / "act");
    fs::create_directories(dir_ / "repos");
    fs::create_directories(dir_ / "results");
    fs::create_directories(dir_ / "tmp");
    // Sets the mode to exactly 0700, whatever the umask left on the new directory.
    fs::permissions(dir_ / "tmp", fs::perms::owner_all);
    // The directory carries the repository id, because the authority forms the path from the root
    // and that id. The helper answers with an empty string on success.
    ASSERT_EQ(mt::LoadRepo(dir_ / ("repos/" + std::string(kRepo)),
                           mt::Dump({{mt::AddFile("a.txt", content_)}})),
              "");
    repoworker::testing::AuthorityRecords records(dir_ / "act/service-wc");
    clientview::Repository repo;
    repo.repo_id = kRepo;
    repo.display_name = "Photos";
    repo.url = repoworker::testing::RepoURL(kRepo);
    // With r access the view can be resolved without a canonical repository record, so none is
    // written here.
    repo.access = "r";
    repo.state = "active";
    records.WriteView(kClient, kRealm, "normal", {repo}, 4);
  }

  // One run with `frame` as its input; status, standard output, standard error.
  std::tuple<int, std::string, std::string> run(const std::string& frame) {
    mt::WriteText(dir_ / "in", frame, 0600);
    base::Result<base::Fd> in = base::OpenFile(dir_ / "in", O_RDONLY);
    // Truncated on opening, so a second run in the same test does not see the answer of the first.
    base::Result<base::Fd> out = base::OpenFile(dir_ / "out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::ostringstream err;
    // Unlike the switch tests, this path needs svn and svnlook to be installed in one of these
    // directories.
    const std::map<std::string, std::string> env = {{"SSH_ORIGINAL_COMMAND", "torvex-mobile-v1"},
                                                    {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    const int status = runMobileEntry(
        dir_ / "server.json", dir_ / "ledger", {"op-1", kClient},
        [&](const std::string& name) {
          auto it = env.find(name);
          return it == env.end() ? std::string() : it->second;
        },
        [](const std::string&, const std::string&, const std::string&) {
          // The serving command must not come here. If it did, the error would turn into status 70
          // and fail the test.
          return base::Error::New("no exec here");
        },
        in->get(), out->get(), err);
    return {status, mt::ReadText(dir_ / "out"), err.str()};
  }

  static std::string frame(std::string_view op, std::string payload) {
    // The payload is placed in the request as raw JSON, so callers have to pass text that is
    // already valid.
    v1::Request request{std::string(v1::kSchema), kRequest, std::string(op),
                        base::json::Raw(std::move(payload))};
    std::string out;
    (void)v1::WriteFrame(
        [&](std::string_view b) {
          // The frame may arrive in several pieces, so each one is appended.
          out.append(b);
          return base::Error();
        },
        v1::kRequestMagic, *v1::Encode(request));
    return out;
  }

  mt::MemScratch dir_;
  std::string content_ = std::string(200000, 'z');
};

TEST_F(MobileServeTest, ListsAndReadsThroughTheClientView) {
  auto [status, out, err] = run(frame(v1::kListRepositories, "{}"));
  ASSERT_EQ(status, 0) << err;
  // The id comes from the view and the generation 4 below is the one SetUp gave it, which shows
  // that the answer was taken from there.
  EXPECT_NE(out.find(std::string(R"("repo_id":")") + kRepo), std::string::npos) << out;
  EXPECT_NE(out.find(R"("view_generation":4)"), std::string::npos) << out;

  std::tie(status, out, err) =
      run(frame(v1::kReadObject, std::string(R"({"repo_id":")") + kRepo + R"(","path":"a.txt"})"));
  ASSERT_EQ(status, 0) << err;
  // Without this check a short answer would make the subtraction below wrap around, and substr
  // would throw instead of reporting a failure.
  ASSERT_GE(out.size(), content_.size());
  // The content is the tail of the output, behind the framed header. Comparing inside EXPECT_TRUE
  // keeps 200000 characters out of a failure message.
  EXPECT_TRUE(out.substr(out.size() - content_.size()) == content_);
  // The digest of the content is sent along in the header.
  EXPECT_NE(out.find(base::Sha256Hex(content_)), std::string::npos);

  // A frame with an unknown magic line gets no framed answer at all: output stays empty, and the
  // fault shows only in the status and on standard error.
  std::tie(status, out, err) = run("TORVEX-MOBILE/9\n2\n{}");
  EXPECT_EQ(status, 70);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("torvex-mobile-v1 dispatch: ")) << err;
}

TEST_F(MobileServeTest, ConfigurationFailures) {
  std::string config = mt::ReadText(dir_ / "server.json");
  // The quotes are part of the searched text, so only a value that is exactly the results root
  // becomes the relative "results"; longer paths below it keep their form.
  serverconfig::testing::WriteFile(dir_ / "server.json",
                                   replaceAll(config, "\"" + (dir_ / "results") + "\"", "\"results\""));
  auto [status, out, err] = run(frame(v1::kListRepositories, "{}"));
  EXPECT_EQ(status, 78);
  // Either the loader or the check for absolute roots may refuse the relative path. Both end in
  // status 78, so both messages are accepted.
  EXPECT_TRUE(err.starts_with("torvex-mobile-v1 config: ") ||
              err == "torvex-mobile-v1: repository configuration is incomplete\n")
      << err;
  // With the file gone only loading can fail, so here a single message is allowed.
  fs::remove(dir_ / "server.json");
  std::tie(status, out, err) = run(frame(v1::kListRepositories, "{}"));
  EXPECT_EQ(status, 78);
  EXPECT_TRUE(err.starts_with("torvex-mobile-v1 config: ")) << err;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace torvex::servertool
