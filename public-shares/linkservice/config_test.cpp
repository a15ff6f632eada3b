/*
 * Drives load() with JSON configurations written into a temporary directory and compares either
 * the resulting Runtime or the error text. The fixture keeps a valid minimal set of sections in
 * s_; a test changes or removes members there, loadSections joins them, writes the text to disk
 * and loads it, and message() reduces the outcome to one string for the tables. The configuration
 * names paths under dir_, so key files, links and directories have to be put there before loading.
 * Handler and SandboxPaths are then checked on the Runtime that came out.
 */
#include "public-shares/linkservice/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/path.hpp"
#include "public-shares/linkservice/handler.hpp"

namespace torvex::publicshares::linkservice {
namespace {

using base::testing::WriteText;

// A configuration built from its sections, each the raw JSON text of its
// value; an empty text leaves the member out.
struct Sections {
  std::map<std::string, std::string> members;
  // Members come out in name order, because that is how the map iterates, not in the order a test
  // set them.
  std::string text() const {
    std::string out = "{";
    for (const auto& [name, value] : members) {
      if (value.empty()) continue;
      // The comma depends on what has been written, not on the position in the map, so a skipped
      // first member leaves no stray comma: a="" and b="1" give {"b":1}.
      if (out.size() > 1) out += ",";
      out += fmt::format("\"{}\":{}", name, value);
    }
    return out + "}";
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  // Builds the smallest configuration that loads: schema, two Unix socket endpoints and a key
  // file. dir_ has to be assigned before key() is used, since every path helper derives from it.
  // The socket files are only named here, never created.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("links-config-", "/tmp");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The key is 32 bytes, the shortest length accepted, and the line break after the base64 text
    // checks in passing that surrounding white space is tolerated.
    ASSERT_TRUE(WriteText(key(), base::Base64Encode(std::string(32, 'k')) + "\n"));
    s_.members = {
        {"schema", "\"torvex.public-links/v1\""},
        {"fastcgi", fmt::format(R"({{"network":"unix","address":"{}/fcgi/links.sock"}})", dir_)},
        {"backchannel", fmt::format(R"({{"network":"unix","address":"{}/authority.sock"}})", dir_)},
        {"visit_key_file", fmt::format("\"{}\"", key())},
    };
  }
  void TearDown() override { std::system(("rm -rf -- " + dir_).c_str()); }

  std::string key() const { return dir_ + "/visit.key"; }
  std::string path() const { return dir_ + "/public-links.json"; }
  std::string cacheRoot() const { return dir_ + "/cache"; }

  // Writes with mode 0644 because a file that group or others may write is refused before its
  // content matters. Each call replaces the same path, so a test can load several texts in turn.
  base::Result<Runtime> loadText(const std::string& text, bool prepare = false) {
    EXPECT_TRUE(WriteText(path(), text, 0644));
    return load(path(), prepare);
  }
  base::Result<Runtime> loadSections(bool prepare = false) { return loadText(s_.text(), prepare); }
  // An empty string stands for a successful load, which lets the tables hold accepted and refused
  // rows in one column.
  std::string message() {
    base::Result<Runtime> rt = loadSections();
    return rt ? "" : rt.error().text();
  }

  std::string dir_;
  Sections s_;
};

// With no cache section the store stays empty and both bundle limits are 0, and with no
// intake_root the upload limit is 0 as well. The Handler built from this Runtime has to carry the
// same absent intake and zero limit.
TEST_F(ConfigTest, MinimalConfigLoadsWithDefaults) {
  base::Result<Runtime> rt = loadSections();
  ASSERT_TRUE(rt) << rt.error().text();
  EXPECT_EQ(rt->VisitKey, std::string(32, 'k'));
  EXPECT_EQ(rt->CleanupInterval, std::chrono::minutes(5));
  EXPECT_EQ(rt->CacheTTL, std::chrono::hours(12));
  EXPECT_EQ(rt->BundleMaxFiles, 0);
  EXPECT_EQ(rt->BundleMaxSize, 0);
  EXPECT_FALSE(rt->Store);
  EXPECT_TRUE(rt->Abuse);
  EXPECT_TRUE(rt->Dial);
  EXPECT_EQ(rt->MaxUploadBytes, 0);
  EXPECT_FALSE(rt->Intake);
  const web::Handler h = Handler(*rt);
  EXPECT_FALSE(h.Intake);
  EXPECT_EQ(h.MaxUploadBytes, 0);
}

// Each row replaces some sections and names the exact refusal ("" loads).
TEST_F(ConfigTest, SectionTable) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> set;
    std::string want;
  };
  // The extra text lands directly after the number 1000 and inside the object, so it must begin
  // with its own comma, as in ,"ttl":"24h".
  auto cache = [&](const std::string& more) {
    return fmt::format(R"({{"enabled":true,"root":"{}","max_size":1000{}}})", cacheRoot(), more);
  };
  // Rows sit on both sides of a limit where they can: ports 65535 and 65536, a ttl of 24h and of
  // 24h plus one second, a bundle of 1001 bytes against a cache of 1000, an upload size of 2^40 +
  // 1. A switched-off cache skips the checks on root, ttl and max_size but not the one on
  // cleanup_interval. A backchannel over TCP is refused even on loopback, with a different message
  // than for a host name. An intake root equal to the cache root is refused despite a trailing
  // slash, while one below it loads.
  const std::vector<Row> rows = {
      {"schema", {{"schema", "\"torvex.public-links/v2\""}}, "public links config schema is invalid"},
      {"unknown top key", {{"extra", "1"}}, "json: unknown field \"extra\""},
      {"unknown nested key", {{"bundle", R"({"max_files":1,"colour":2})"}},
       "json: unknown field \"colour\""},
      {"proxies", {{"abuse", R"({"trusted_proxies":["10.0.0.0/8"]})"}},
       "trusted_proxies requires exact unscoped IP addresses"},
      {"signal relative", {{"abuse", R"({"signal_socket":"ban.sock"})"}},
       "abuse signal_socket must be a separate absolute Unix socket path"},
      {"signal equals fastcgi",
       {{"abuse", fmt::format(R"({{"signal_socket":"{}/fcgi/links.sock"}})", dir_)}},
       "abuse signal_socket must be a separate absolute Unix socket path"},
      {"fastcgi network", {{"fastcgi", R"({"network":"udp","address":"x"})"}},
       "fastcgi: network must be unix or tcp"},
      {"fastcgi relative", {{"fastcgi", R"({"network":"unix","address":"x.sock"})"}},
       "fastcgi: unix address must be absolute"},
      {"fastcgi no port", {{"fastcgi", R"({"network":"tcp","address":"127.0.0.1"})"}},
       "fastcgi: tcp address is invalid"},
      {"fastcgi port 0", {{"fastcgi", R"({"network":"tcp","address":"127.0.0.1:0"})"}},
       "fastcgi: tcp port is invalid"},
      {"fastcgi port 65536", {{"fastcgi", R"({"network":"tcp","address":"127.0.0.1:65536"})"}},
       "fastcgi: tcp port is invalid"},
      {"fastcgi name", {{"fastcgi", R"({"network":"tcp","address":"localhost:9000"})"}},
       "fastcgi: tcp address must be a loopback address"},
      {"fastcgi public", {{"fastcgi", R"({"network":"tcp","address":"10.1.2.3:9000"})"}},
       "fastcgi: tcp address must be a loopback address"},
      {"fastcgi v4 loopback", {{"fastcgi", R"({"network":"tcp","address":"127.0.0.1:9000"})"}}, ""},
      {"fastcgi v6 loopback", {{"fastcgi", R"({"network":"tcp","address":"[::1]:65535"})"}}, ""},
      {"fastcgi group with tcp",
       {{"fastcgi", R"({"network":"tcp","address":"127.0.0.1:9000","socket_group":"www-data"})"}},
       "fastcgi socket_group is only valid for unix"},
      {"backchannel tcp name", {{"backchannel", R"({"network":"tcp","address":"example.org:1"})"}},
       "backchannel: backchannel tcp address must be loopback"},
      {"backchannel tcp loopback",
       {{"backchannel", R"({"network":"tcp","address":"127.0.0.1:8080"})"}},
       "backchannel requires unix; migrate TCP to OpenSSH Unix socket forwarding"},
      {"visit key relative", {{"visit_key_file", "\"visit.key\""}}, "visit_key_file must be absolute"},
      {"visit key missing", {{"visit_key_file", ""}}, "visit_key_file must be absolute"},
      {"cleanup interval with cache off", {{"cache", R"({"cleanup_interval":"2h"})"}},
       "cleanup_interval must be between 1s and 1h"},
      {"cache off ignores root and ttl", {{"cache", R"({"root":"rel","ttl":"-1s","max_size":-4})"}}, ""},
      {"cache relative root", {{"cache", R"({"enabled":true,"root":"rel","max_size":1})"}},
       "enabled cache requires absolute root and positive max_size"},
      {"cache zero size", {{"cache", cache("").replace(cache("").find("1000"), 4, "0")}},
       "enabled cache requires absolute root and positive max_size"},
      {"ttl 24h", {{"cache", cache(R"(,"ttl":"24h")")}}, ""},
      {"ttl 24h1s", {{"cache", cache(R"(,"ttl":"24h0m1s")")}}, "cache ttl must be positive and at most 24h"},
      {"ttl 0s", {{"cache", cache(R"(,"ttl":"0s")")}}, "cache ttl must be positive and at most 24h"},
      {"ttl text", {{"cache", cache(R"(,"ttl":"soon")")}}, "cache ttl must be positive and at most 24h"},
      {"bundle without cache", {{"bundle", R"({"max_files":3})"}},
       "bundle downloads require the public leaf cache"},
      {"bundle size without cache", {{"bundle", R"({"max_size":3})"}},
       "bundle downloads require the public leaf cache"},
      {"bundle too many files", {{"cache", cache("")}, {"bundle", R"({"max_files":4097})"}},
       "bundle limits must fit 1..4096 files and the enabled cache capacity"},
      {"bundle negative", {{"cache", cache("")}, {"bundle", R"({"max_files":-1})"}},
       "bundle limits must fit 1..4096 files and the enabled cache capacity"},
      {"bundle over cache", {{"cache", cache("")}, {"bundle", R"({"max_size":1001})"}},
       "bundle limits must fit 1..4096 files and the enabled cache capacity"},
      {"intake relative", {{"intake_root", "\"in\""}}, "intake_root must be absolute"},
      {"intake is cache with slash",
       {{"cache", cache("")}, {"intake_root", fmt::format("\"{}/\"", cacheRoot())}},
       "intake_root must not share the public leaf cache"},
      {"intake inside cache",
       {{"cache", cache("")}, {"intake_root", fmt::format("\"{}/in\"", cacheRoot())}}, ""},
      {"upload too large",
       {{"intake_root", "\"/nonexistent/in\""}, {"max_upload_size", "1099511627777"}},
       "max_upload_size is out of range"},
      {"upload negative", {{"intake_root", "\"/nonexistent/in\""}, {"max_upload_size", "-1"}},
       "max_upload_size is out of range"},
      {"uploads per channel", {{"intake_root", "\"/nonexistent/in\""}, {"max_uploads_per_channel", "1000001"}},
       "max_uploads_per_channel is out of range"},
      {"quarantine zero", {{"intake_root", "\"/nonexistent/in\""}, {"max_quarantine_size", "0"}}, ""},
      {"quarantine below upload",
       {{"intake_root", "\"/nonexistent/in\""}, {"max_upload_size", "10"}, {"max_quarantine_size", "9"}},
       "max_quarantine_size must be at least max_upload_size"},
      {"quarantine negative", {{"intake_root", "\"/nonexistent/in\""}, {"max_quarantine_size", "-5"}},
       "max_quarantine_size must be at least max_upload_size"},
      {"upload without intake", {{"max_upload_size", "10"}},
       "max_upload_size, max_uploads_per_channel and max_quarantine_size require intake_root"},
      {"quarantine without intake", {{"max_quarantine_size", "10"}},
       "max_upload_size, max_uploads_per_channel and max_quarantine_size require intake_root"},
  };
  // The untouched sections are copied so that each row starts from the valid configuration;
  // otherwise a broken section would leak into the rows after it.
  const Sections base = s_;
  for (const Row& row : rows) {
    s_ = base;
    // A row replaces a whole section, not single keys within it, and an empty text removes the
    // member, which is how the missing visit key row works.
    for (const auto& [name, value] : row.set) s_.members[name] = value;
    EXPECT_EQ(message(), row.want) << row.name;
  }
}

TEST_F(ConfigTest, EffectiveLimits) {
  // The cache holds 524288000 bytes, which is 500 MiB. No bundle section is given, so the limits
  // become 512 files and the full cache size, as that lies below the 1 GiB ceiling tested at the
  // end.
  s_.members["cache"] = fmt::format(R"({{"enabled":true,"root":"{}","max_size":524288000,"ttl":"90m"}})",
                                    cacheRoot());
  // The doubled slash, the dot and the x/.. pair must all vanish: the path is expected back as
  // dir_ + "/in", both in the Runtime and in the intake itself.
  s_.members["intake_root"] = fmt::format("\"{}//in/./x/../\"", dir_);
  base::Result<Runtime> rt = loadSections();
  ASSERT_TRUE(rt) << rt.error().text();
  EXPECT_EQ(rt->BundleMaxFiles, 512);
  EXPECT_EQ(rt->BundleMaxSize, 524288000);
  EXPECT_EQ(rt->CacheTTL, std::chrono::minutes(90));
  ASSERT_TRUE(rt->Store);
  EXPECT_EQ(rt->Store->config().Root, cacheRoot());
  EXPECT_EQ(rt->Store->config().TTL, std::chrono::minutes(90));
  EXPECT_EQ(rt->Store->config().MaxSize, 524288000);
  EXPECT_EQ(rt->IntakeRoot, dir_ + "/in");
  EXPECT_EQ(rt->MaxUploadBytes, std::int64_t{1} << 30);
  ASSERT_TRUE(rt->Intake);
  EXPECT_EQ(rt->Intake->Root, dir_ + "/in");
  EXPECT_EQ(rt->Intake->MaxBytes, std::int64_t{1} << 30);
  EXPECT_EQ(rt->Intake->MaxUploadsPerChannel, 0);
  EXPECT_EQ(rt->Intake->MaxQuarantineBytes, 0);
  EXPECT_FALSE(rt->Intake->CheckWrite);
  const web::Handler h = Handler(*rt);
  // The handler has to share the intake of the Runtime and take over its upload limit, here the
  // default of 1 GiB.
  EXPECT_EQ(h.Intake, rt->Intake);
  EXPECT_EQ(h.MaxUploadBytes, std::int64_t{1} << 30);
  // Without prepare nothing is created.
  struct stat st {};
  EXPECT_NE(::lstat(cacheRoot().c_str(), &st), 0);
  EXPECT_NE(::lstat((dir_ + "/in").c_str(), &st), 0);

  // Explicit limits replace the defaults. The quarantine size of 5000 is kept above the upload
  // size of 1000, since a smaller one would be refused.
  s_.members["max_upload_size"] = "1000";
  s_.members["max_uploads_per_channel"] = "7";
  s_.members["max_quarantine_size"] = "5000";
  rt = loadSections();
  ASSERT_TRUE(rt) << rt.error().text();
  ASSERT_TRUE(rt->Intake);
  EXPECT_EQ(rt->Intake->MaxBytes, 1000);
  EXPECT_EQ(rt->Intake->MaxUploadsPerChannel, 7);
  EXPECT_EQ(rt->Intake->MaxQuarantineBytes, 5000);
  EXPECT_EQ(Handler(*rt).MaxUploadBytes, 1000);
  s_.members.erase("max_upload_size");
  s_.members.erase("max_uploads_per_channel");
  s_.members.erase("max_quarantine_size");

  // A cache of 4 GiB no longer sets the bundle size: the default stops at 1 GiB, so it is the
  // smaller of the cache capacity and 1 GiB.
  s_.members["cache"] = fmt::format(R"({{"enabled":true,"root":"{}","max_size":4294967296}})", cacheRoot());
  rt = loadSections();
  ASSERT_TRUE(rt) << rt.error().text();
  EXPECT_EQ(rt->BundleMaxSize, std::int64_t{1} << 30);
}

TEST_F(ConfigTest, PrepareCreatesRoots) {
  s_.members["cache"] =
      fmt::format(R"({{"enabled":true,"root":"{}/a/cache","max_size":10}})", dir_);
  s_.members["intake_root"] = fmt::format("\"{}/b/in\"", dir_);
  // With this mask a plain mkdir of 0770 would end up as 0750, so finding 0770 below proves that
  // the mode is set explicitly. The old mask is restored before the first assertion, because a
  // failed ASSERT leaves the test at once and the mask belongs to the whole process.
  const mode_t old = ::umask(027);
  base::Result<Runtime> rt = loadSections(true);
  ::umask(old);
  ASSERT_TRUE(rt) << rt.error().text();
  // The parents a and b are checked too: a directory made on the way gets the same mode as its
  // root, 0700 for the cache and 0770 for the intake.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {dir_ + "/a", 0700}, {dir_ + "/a/cache", 0700}, {dir_ + "/b", 0770}, {dir_ + "/b/in", 0770}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    // Masking with 07777 also compares the set-id and sticky bits, so an unexpected one would fail
    // the test.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }

  ASSERT_TRUE(WriteText(dir_ + "/file", "x"));
  // A regular file stands where a parent directory is needed, so the root cannot be made. Only the
  // prefix is compared, which ties the failure to the cache root and leaves the system's wording
  // open.
  s_.members["cache"] = fmt::format(R"({{"enabled":true,"root":"{}/file/cache","max_size":10}})", dir_);
  rt = loadSections(true);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().text().rfind("cache root: ", 0), 0u) << rt.error().text();
}

// Checks what load() demands of the file itself, using content that is valid throughout, so each
// refusal can only come from the path, the file type or the mode.
TEST_F(ConfigTest, FileChecks) {
  const std::string text = s_.text();
  base::Result<Runtime> rt = load("public-links.json", false);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().text(), "public links config path must be absolute");

  rt = load(dir_ + "/missing.json", false);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().text(), fmt::format("public links config is unreachable: lstat {}/missing.json: "
                                           "No such file or directory",
                                           dir_));

  ASSERT_TRUE(WriteText(path(), text, 0600));
  // The link points to a file that would load under its own name; it is refused because the path
  // itself is examined and not what it leads to.
  ASSERT_EQ(::symlink(path().c_str(), (dir_ + "/link.json").c_str()), 0);
  rt = load(dir_ + "/link.json", false);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().text(), fmt::format("public links config {}/link.json is not a regular file", dir_));

  ASSERT_TRUE(WriteText(path(), text, 0664));
  rt = load(path(), false);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().text(),
            fmt::format("public links config {} is mode 0664 and must not be writable by group or others",
                        path()));
  // Read-only for everyone is accepted: the rule concerns write access by group or others, not
  // read access.
  ASSERT_TRUE(WriteText(path(), text, 0444));
  EXPECT_TRUE(load(path(), false));
}

TEST_F(ConfigTest, SizeAndTrailingData) {
  std::string text = s_.text();
  // Pads with spaces just before the closing brace, so the text stays valid JSON while its length
  // becomes exactly 65536. That size loads, and one more byte does not.
  text.insert(text.size() - 1, std::string(65536 - text.size(), ' '));
  ASSERT_EQ(text.size(), 65536u);
  base::Result<Runtime> rt = loadText(text);
  EXPECT_TRUE(rt) << rt.error().text();
  rt = loadText(text + " ");
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().text(), "public links config is too large");

  // A second value, a stray letter and a stray bracket all get the same message, so whatever
  // follows the first value is reported as trailing data and not as a syntax error. White space
  // after it is fine.
  for (const std::string tail : {"{}", " {\"schema\":1}", "x", " ]"}) {
    rt = loadText(s_.text() + tail);
    ASSERT_FALSE(rt) << tail;
    EXPECT_EQ(rt.error().text(), "public links config contains trailing JSON") << tail;
  }
  EXPECT_TRUE(loadText(s_.text() + " \n\t"));
  // Input that stops in the middle of the object gets the parser's own message and not the one for
  // trailing data.
  rt = loadText("{\"schema\":");
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().text(), "unexpected end of JSON input");
}

TEST_F(ConfigTest, VisitKeyFile) {
  struct Row {
    std::string name;
    std::string content;
    mode_t mode;
    std::string want;
  };
  const std::string good = base::Base64Encode(std::string(32, 'k'));
  // The mode rows show that 0400 passes although the message speaks of 0600: what counts is that
  // group and others have no access. 31 bytes is one too short. The base64 of 32 bytes ends in one
  // padding character, and leaving it out is refused, while spaces and line breaks around the text
  // are ignored.
  const std::vector<Row> rows = {
      {"group bit", good, 0640, "visit key: key file must be regular mode 0600"},
      {"other bit", good, 0604, "visit key: key file must be regular mode 0600"},
      {"read only", good, 0400, ""},
      {"short", base::Base64Encode(std::string(31, 'k')), 0600,
       "visit key: key file must contain base64 for at least 32 bytes"},
      {"unpadded", base::Base64Encode(std::string(32, 'k'), base::Padding::kWithout), 0600,
       "visit key: key file must contain base64 for at least 32 bytes"},
      {"not base64", "!!!!", 0600, "visit key: key file must contain base64 for at least 32 bytes"},
      {"spaced", " \n" + good + " \n\n", 0600, ""},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(WriteText(key(), row.content, row.mode));
    EXPECT_EQ(message(), row.want) << row.name;
  }
  // The last row's content is replaced by a plain valid key, so that the link is the only thing
  // left to object to. A link, a directory and a missing file share one message.
  ASSERT_TRUE(WriteText(key(), good, 0600));
  const std::string link = dir_ + "/key-link";
  ASSERT_EQ(::symlink(key().c_str(), link.c_str()), 0);
  s_.members["visit_key_file"] = fmt::format("\"{}\"", link);
  EXPECT_EQ(message(), "visit key: key file must be regular mode 0600");
  s_.members["visit_key_file"] = fmt::format("\"{}\"", dir_);
  EXPECT_EQ(message(), "visit key: key file must be regular mode 0600");
  s_.members["visit_key_file"] = fmt::format("\"{}/none\"", dir_);
  EXPECT_EQ(message(), "visit key: key file must be regular mode 0600");
}

// Another account's key would let that account forge visits: even root
// refuses it.
TEST_F(ConfigTest, VisitKeyOfAnotherOwnerIsRefused) {
  // Giving a file to another user needs privilege, so this assertion fails when the tests run as
  // an ordinary user.
  ASSERT_EQ(::chown(key().c_str(), 65534, 65534), 0);
  EXPECT_EQ(message(), "visit key: key file must be regular mode 0600");
}

TEST_F(ConfigTest, BackchannelDirectoryIsTrustChecked) {
  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // mkdir applies the process's mask, which usually strips write access for others, so chmod sets
  // 0757 afterwards. That bit makes the directory unacceptable as the home of the backchannel
  // socket.
  ASSERT_EQ(::chmod(open.c_str(), 0757), 0);
  s_.members["backchannel"] = fmt::format(R"({{"network":"unix","address":"{}/a.sock"}})", open);
  const std::string got = message();
  EXPECT_EQ(got.rfind("backchannel directory: ", 0), 0u) << got;
}

// The list runs in a fixed order: signal socket, cache root, FastCGI socket, backchannel socket,
// intake root. Extra slashes in the configured roots are gone from the result.
TEST_F(ConfigTest, SandboxPathsInOrder) {
  s_.members["abuse"] = fmt::format(R"({{"signal_socket":"{}/ban/ban.sock"}})", dir_);
  s_.members["cache"] = fmt::format(R"({{"enabled":true,"root":"{}//cache/","max_size":10}})", dir_);
  s_.members["intake_root"] = fmt::format("\"{}/in/\"", dir_);
  base::Result<Runtime> rt = loadSections();
  ASSERT_TRUE(rt) << rt.error().text();
  EXPECT_EQ(SandboxPaths(*rt),
            (std::vector<std::string>{dir_ + "/ban/ban.sock", dir_ + "/cache", dir_ + "/fcgi/links.sock",
                                      dir_ + "/authority.sock", dir_ + "/in"}));
  // Sections that are absent contribute no entry, and a TCP endpoint has no path to list, so only
  // the backchannel socket remains.
  s_.members.erase("abuse");
  s_.members.erase("cache");
  s_.members.erase("intake_root");
  s_.members["fastcgi"] = R"({"network":"tcp","address":"127.0.0.1:9000"})";
  rt = loadSections();
  ASSERT_TRUE(rt) << rt.error().text();
  EXPECT_EQ(SandboxPaths(*rt), (std::vector<std::string>{dir_ + "/authority.sock"}));
}

}  // namespace
}  // namespace torvex::publicshares::linkservice
