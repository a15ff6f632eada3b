// Visitors downloading shared files with curl through Debian's nginx and
// the built torvex-links: from the leaf cache with byte ranges (checked
// against nginx serving the same bytes statically), straight from the
// authority without a cache, and the temporary failures. The stand-in
// authority generates the bodies; its bytes tell their own offsets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/visits/visit.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/links_publish.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/helpers/standin_wire.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publicshares::channel::Projection;
using publicshares::channel::PublicObject;

// Publish signs the visit with this 32-byte key, so a test holds a usable link without opening the
// share first.
const std::string kVisitKey(32, 'k');
// This text and the next are searched for in the answer's body, so a check fails unless the page
// has the same UTF-8 bytes.
constexpr const char* kNotFoundText = "Przestrzeń niedostępna :(";
constexpr const char* kUnavailableText =
    "Pobieranie chwilowo niedostępne. Spróbuj ponownie później.";

// Pads "leaf" and the number with zeros to 16 characters: Id(1) is "leaf1" and eleven zeros. The
// padding stands behind the number, so Id(1) and Id(10) are the same string; leaves of one share
// need numbers from 1 to 9.
std::string Id(int n) {
  std::string id = "leaf" + std::to_string(n);
  return id + std::string(16 - id.size(), '0');
}

// Two hex digits and 62 times 'a' make 64 characters for n up to 255. The cache files an object
// under the first two, so Key(6) is looked for in objects/06; tests that inspect the disk rely on
// that.
std::string Key(int n) {
  const std::string hex = fmt::format("{:02x}", n);
  return hex + std::string(62, 'a');
}

struct Leaf {
  Leaf(int n, std::string name, std::int64_t size, std::string extra = "")
      : n(n), name(std::move(name)), size(size), extra(std::move(extra)) {}
  int n;
  std::string name;
  std::int64_t size;
  // Script appends this after the size line, so a value holds whole lines, each ended by a
  // newline.
  std::string extra;  // further control lines
};

class LinksShareDownloadE2E : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so without root no harness is
  // started.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
  }

  // A size of 0 runs links without a cache. The default is 1 GiB, far more than the tests that
  // keep it store, so capacity plays no part there.
  void Start(std::int64_t cache_max_size = 1 << 30, std::string tmpfs = "",
             std::string cleanup_interval = "") {
    e2e::LinksSettings settings;
    settings.cache_max_size = cache_max_size;
    settings.cache_tmpfs = std::move(tmpfs);
    settings.cleanup_interval = std::move(cleanup_interval);
    base::Result<std::unique_ptr<e2e::LinksHarness>> h =
        e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
    ASSERT_TRUE(h) << h.error().text();
    links_ = std::move(*h);
  }

  // The stand-in lists `leaves` at revision 7 and answers their checks and
  // fetches.
  void Publish(const std::vector<Leaf>& leaves) {
    std::vector<PublicObject> objects;
    for (const Leaf& l : leaves) {
      objects.push_back({Id(l.n), l.name, l.size});
      Script(l);
    }
    share_ = publicshares::channel::testShare();
    share_.Objects = std::move(objects);
    share_.UpdatedAt = *base::ParseRFC3339("2024-05-01T10:00:00+02:00");
    const e2e::StandInAuthority& a = links_->authority();
    // Revision 7 and "proof-7" stand both in the visit and in the entry answer below; change them
    // together. The visit expires an hour from now, well past the longest curl limit used here.
    const publicshares::visits::visit claims{
        1, share_.ChannelID, 7, "proof-7", "open", base::Clock::SystemNow().unix_seconds() + 3600};
    // The token is escaped once here because FilePath and the get links paste it straight into the
    // query. The redirect test compares the Location header with that same escaped form.
    visit_ = base::QueryEscape(*publicshares::visits::signVisit(kVisitKey, claims));
    const publicshares::authority::Entry entry{share_, 7, "proof-7"};
    // The entry answer wraps the share with its revision and proof, while both inspect routes
    // answer the bare share.
    a.Script("/v1/entry", e2e::JsonAnswer(200, base::json::EncodeCompact(entry).value()));
    a.Script("/v1/inspect", e2e::JsonAnswer(200, base::json::EncodeCompact(share_).value()));
    a.Script("/v1/inspect-at", e2e::JsonAnswer(200, base::json::EncodeCompact(share_).value()));
  }
  // Writes the leaf's control lines. Leaf 3 of the 503 test becomes "key=03aa…", "name=c.bin",
  // "size=10" and then its extra line "status=503".
  void Script(const Leaf& l) const {
    links_->authority().Leaf(
        Id(l.n), fmt::format("key={}\nname={}\nsize={}\n{}", Key(l.n), l.name, l.size, l.extra));
  }

  // The visit minted by Publish, one for the whole test.
  [[nodiscard]] const std::string& Visit() const { return visit_; }
  [[nodiscard]] std::string FilePath(int n) const {
    return "/acme/photos/file/" + Id(n) + "?v=" + Visit();
  }
  [[nodiscard]] e2e::CurlReply Download(int n, std::vector<std::string> args = {}) const {
    return e2e::Curl(links_->URL(FilePath(n)), args);
  }
  // The parts of a 206 multipart/byteranges answer by Python's email
  // parser: type, range and the MD5 of the bytes, one line each.
  [[nodiscard]] std::string Parts(const e2e::CurlReply& r) const {
    // Any other answer comes back as its status and type instead of parts, so a comparison with
    // Part fails with the reason in its message.
    const std::string type = r.header("content-type");
    if (r.status != 206 || !type.starts_with("multipart/byteranges; boundary=")) {
      return fmt::format("status {} type {}", r.status, type);
    }
    const std::string file = links_->dir() + "/multipart.bin";
    // The boundary is announced in the HTTP header, not in the body. The parser needs it first, so
    // the header line and an empty line are put before the bytes.
    e2e::WriteText(file, "Content-Type: " + type + "\r\n\r\n" + r.body, 0644);
    base::Command py;
    py.path = "/usr/bin/python3";
    py.args = {"-c",
               "import email, hashlib, sys\n"
               "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
               "for p in m.get_payload():\n"
               "    body = p.get_payload(decode=True)\n"
               "    print(p['Content-Type'], p['Content-Range'], hashlib.md5(body).hexdigest())\n",
               file};
    py.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    const e2e::Outcome parsed = e2e::RunCommand(py, 20s);
    // If Python fails, its error text is returned and shows up in the failed comparison.
    return parsed.status == 0 ? parsed.out : parsed.err;
  }
  // Counts since the harness started, over all leaves. Tests therefore expect running totals, not
  // the fetches of a single step.
  [[nodiscard]] int Fetches() const { return links_->authority().Count("/v1/fetch"); }
  // Waits at most 10 s until the stand-in was asked `n` fetches.
  bool AwaitFetches(int n) const {
    // 500 rounds of 20 ms make the 10 s. The count is taken once more after the loop, so a fetch
    // arriving during the last sleep still counts.
    for (int i = 0; i < 500 && Fetches() < n; ++i) std::this_thread::sleep_for(20ms);
    return Fetches() >= n;
  }
  [[nodiscard]] std::string Logs() const {
    std::string seen;
    for (const std::string& route : links_->authority().Seen()) seen += route + " ";
    return "asked: " + seen + "\n" + links_->Log("links.log") + links_->Log("standin.log") +
           links_->Log("nginx/error.log");
  }

  std::unique_ptr<e2e::LinksHarness> links_;
  Projection share_;
  std::string visit_;  // escaped
};

// Uses EXPECT only, so a wrong status still lets the headers and the text be reported, and the
// calling test goes on.
void ExpectUnavailable(const e2e::CurlReply& r, const std::string& what) {
  EXPECT_EQ(r.status, 503) << what;
  EXPECT_EQ(r.header("retry-after"), "60") << what;
  EXPECT_EQ(r.header("cache-control"), "no-store") << what;
  EXPECT_NE(r.body.find(kUnavailableText), std::string::npos) << what << ": " << r.body;
}

// The file name a mail reader takes from the header, by Python's email
// package.
std::string ParsedFilename(const std::string& disposition) {
  base::Command cmd;
  cmd.path = "/usr/bin/python3";
  // The header travels as an argument, so no shell quoting touches it. The name is written without
  // a newline and can be compared exactly; a header without a file name makes the write fail and
  // the status check report it.
  cmd.args = {"-c",
              "import email, sys\n"
              "m = email.message_from_string('Content-Disposition: ' + sys.argv[1] + '\\n\\n')\n"
              "sys.stdout.write(m.get_filename())\n",
              disposition};
  cmd.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"};
  const e2e::Outcome r = e2e::RunCommand(cmd, 20s);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// One part of a multipart/byteranges answer as Parts prints it.
std::string Part(const std::string& bytes, std::size_t at, std::size_t n) {
  // Content-Range names the last byte, not the one after it: at 1 with n 70000 gives "bytes
  // 1-70000" and the total. n must be at least 1.
  return fmt::format("application/octet-stream bytes {}-{}/{} {}\n", at, at + n - 1, bytes.size(),
                     base::Md5Hex(bytes.substr(at, n)));
}

TEST_F(LinksShareDownloadE2E, ColdAndWarmCacheServeTheSameBytesFromOneFetch) {
  Start();
  // 3145733 bytes, so the object does not end on a round block.
  constexpr std::int64_t kSize = 3 * (1 << 20) + 5;
  Publish({{1, "docs/Raport roczny.pdf", kSize}, {2, "Żółta łódź.txt", 40}});
  const std::string want = e2e::StandInBody(0, kSize);

  // The listing's link prepares the object and redirects to its file.
  const e2e::CurlReply get = e2e::Curl(links_->URL("/acme/photos/get/" + Id(1) + "?v=" + Visit()));
  ASSERT_EQ(get.status, 303) << Logs();
  EXPECT_EQ(get.header("location"), FilePath(1));
  // The get link has already filled the cache, so both downloads below, the first included, must
  // be answered without another fetch.
  EXPECT_EQ(Fetches(), 1);

  for (const char* what : {"first", "second"}) {
    const e2e::CurlReply r = Download(1);
    ASSERT_EQ(r.status, 200) << what << Logs();
    // EXPECT_TRUE on the comparison keeps megabytes of body out of the message; the size is
    // printed instead.
    EXPECT_TRUE(r.body == want) << what << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-length"), std::to_string(kSize));
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("cache-control"), "private, no-store");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(Fetches(), 1);
  // Large ranges, alone and several.
  const e2e::CurlReply large = Download(1, {"-H", "Range: bytes=100000-2199999"});
  EXPECT_EQ(large.status, 206);
  // Both ends of a range are included: 2199999 - 100000 + 1 is 2100000 bytes.
  EXPECT_TRUE(large.body == want.substr(100000, 2100000));
  // The three ranges add up to 70000 + 2000000 + 3 bytes, less than the object. That matters,
  // because ranges that add up to more than the object are answered with the whole of it.
  EXPECT_EQ(Parts(Download(1, {"-H", "Range: bytes=1-70000,1000000-2999999,-3"})),
            Part(want, 1, 70000) + Part(want, 1000000, 2000000) + Part(want, kSize - 3, 3));

  // The names as a mail reader takes them back.
  const e2e::CurlReply plain = Download(1, {"-I"});
  // A name with a space or slash is sent in quotes; a plain one such as a.bin goes out bare, as
  // the test without a cache expects.
  EXPECT_EQ(plain.header("content-disposition"), "attachment; filename=\"docs/Raport roczny.pdf\"");
  EXPECT_EQ(ParsedFilename(plain.header("content-disposition")), "docs/Raport roczny.pdf");
  const e2e::CurlReply polish = Download(2, {"-I"});
  // A name outside ASCII is sent in the extended form, as percent-encoded UTF-8 bytes: "Ż" is C5
  // BB and the space is %20.
  EXPECT_EQ(polish.header("content-disposition"),
            "attachment; filename*=utf-8''%C5%BB%C3%B3%C5%82ta%20%C5%82%C3%B3d%C5%BA.txt");
  EXPECT_EQ(ParsedFilename(polish.header("content-disposition")), "Żółta łódź.txt");
}

TEST_F(LinksShareDownloadE2E, HeadOnAColdCacheFillsAndAnswersHeadersOnly) {
  Start();
  Publish({{1, "a.bin", 100'000}});
  const e2e::CurlReply head = Download(1, {"-I"});
  ASSERT_EQ(head.status, 200) << Logs() << head.body;
  EXPECT_EQ(head.body.find("0000000000"), std::string::npos);
  EXPECT_EQ(head.header("content-length"), "100000");
  // The HEAD costs a full fetch, since the object is stored before the answer. The GET below is
  // then served from the cache, and the count stays at 1.
  EXPECT_EQ(Fetches(), 1);
  const e2e::CurlReply r = Download(1);
  EXPECT_TRUE(r.body == e2e::StandInBody(0, 100'000));
  EXPECT_EQ(Fetches(), 1);
}

TEST_F(LinksShareDownloadE2E, TwoVisitorsAtOnceMakeOneFetchAndBothGetEverything) {
  Start();
  constexpr std::int64_t kSize = 2 * (1 << 20);
  Publish({{1, "a.bin", kSize, "stall_at=65536\nstall_until=go-1\n"}});
  // The future of std::async waits for its thread when destroyed. If an assertion below leaves the
  // test early, --max-time bounds that wait.
  auto first = std::async(std::launch::async, [&] { return Download(1, {"--max-time", "30"}); });
  // The second visitor may start only once the first one's fetch is under way; otherwise it would
  // not be clear which of them fills the cache.
  ASSERT_TRUE(AwaitFetches(1)) << Logs();
  auto second = std::async(std::launch::async, [&] { return Download(1, {"--max-time", "30"}); });
  // The second visitor should cause no fetch, so there is no count to wait for. The pause gives
  // its request time to reach links before the fill is released.
  std::this_thread::sleep_for(500ms);
  links_->authority().Touch("go-1");
  const e2e::CurlReply a = first.get();
  const e2e::CurlReply b = second.get();
  const std::string want = e2e::StandInBody(0, kSize);
  EXPECT_EQ(a.status, 200) << Logs();
  EXPECT_EQ(b.status, 200) << Logs();
  EXPECT_TRUE(a.body == want);
  EXPECT_TRUE(b.body == want);
  EXPECT_EQ(Fetches(), 1);
}

// The reason phrases of the status lines a download answers with.
const std::map<int, std::string> kReasons = {{200, "OK"},
                                             {206, "Partial Content"},
                                             {304, "Not Modified"},
                                             {412, "Precondition Failed"},
                                             {416, "Range Not Satisfiable"}};

TEST_F(LinksShareDownloadE2E, RangesAnswerAsNginxServingTheSameFile) {
  Start();
  constexpr std::int64_t kSize = 1000;
  Publish({{1, "a.bin", kSize}, {2, "empty.bin", 0}});
  const std::string bytes = e2e::StandInBody(0, kSize);
  links_->StaticFile("a.bin", bytes);
  const std::string static_url =
      "http://127.0.0.1:" + std::to_string(links_->static_port()) + "/static/a.bin";

  // Against 1000 bytes: "0-0" is one byte, "-1" the last one, "5-" the remaining 995, "0-5000" is
  // clipped to the end, "5000-" starts past it and "-5000" asks for more than there is. The
  // expected answers come from nginx, not from numbers written here.
  for (const std::string range : {"0-0", "-1", "5-", "0-5000", "5000-", "990-", "-5000"}) {
    SCOPED_TRACE(range);
    const std::vector<std::string> args = {"-H", "Range: bytes=" + range};
    const e2e::CurlReply ours = Download(1, args);
    const e2e::CurlReply theirs = e2e::Curl(static_url, args);
    // Status 0 means curl got no answer. Without this check, a static server that is down would be
    // taken as the reference.
    ASSERT_NE(theirs.status, 0) << theirs.err;
    EXPECT_EQ(ours.status, theirs.status) << Logs();
    // at() throws for a status missing from kReasons, so an unexpected status fails the test here
    // too.
    EXPECT_EQ(ours.reason, kReasons.at(ours.status));
    EXPECT_EQ(ours.header("content-range"), theirs.header("content-range"));
    // A 416 carries an error page, whose text need not agree with nginx's; status and
    // Content-Range are still compared.
    if (theirs.status != 416) {
      EXPECT_TRUE(ours.body == theirs.body);
      EXPECT_EQ(ours.header("content-length"), theirs.header("content-length"));
    }
  }

  // Several ranges: the parts by Python's email parser.
  EXPECT_EQ(Parts(Download(1, {"-H", "Range: bytes=0-9,100-149,-5"})),
            Part(bytes, 0, 10) + Part(bytes, 100, 50) + Part(bytes, 995, 5))
      << Logs();

  // More ranges than the object: the whole of it.
  const e2e::CurlReply over = Download(1, {"-H", "Range: bytes=0-799,100-999"});
  // The ranges ask for 800 and 900 bytes, together 1700 of an object of 1000.
  EXPECT_EQ(over.status, 200);
  EXPECT_TRUE(over.body == bytes);
  // No validator can match.
  const e2e::CurlReply if_range = Download(1, {"-H", "Range: bytes=0-0", "-H", "If-Range: \"x\""});
  EXPECT_EQ(if_range.status, 200);
  EXPECT_TRUE(if_range.body == bytes);
  // Conditions: no entity tag matches a named one, any matches "*".
  for (const auto& [condition, status] : std::vector<std::pair<std::string, int>>{
           {"If-Match: \"x\"", 412}, {"If-None-Match: *", 304}}) {
    const e2e::CurlReply r = Download(1, {"-H", condition});
    EXPECT_EQ(r.status, status) << condition;
    EXPECT_EQ(r.reason, kReasons.at(status)) << condition;
    EXPECT_EQ(r.status, e2e::Curl(static_url, {"-H", condition}).status) << condition;
  }
  // An empty object ignores the range.
  const e2e::CurlReply empty = Download(2, {"-H", "Range: bytes=0-0"});
  // An empty object has no byte 0, so the range could not be satisfied; the answer is still 200
  // and not 416.
  EXPECT_EQ(empty.status, 200) << Logs();
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header("content-length"), "0");
}

TEST_F(LinksShareDownloadE2E, WithoutACacheTheFetchStreamsWhole) {
  Start(0);
  Publish({{1, "a.bin", 5000}, {2, "short.bin", 300'000, "short=100000\n"}});
  const e2e::CurlReply r = Download(1, {"-H", "Range: bytes=0-0"});
  // Without a stored file the body is passed on from its first byte, so the range is ignored and
  // the answer is 200 with all 5000 bytes.
  ASSERT_EQ(r.status, 200) << Logs();
  EXPECT_TRUE(r.body == e2e::StandInBody(0, 5000));
  EXPECT_EQ(r.header("content-length"), "5000");
  EXPECT_EQ(r.header("cache-control"), "");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=a.bin");
  // Each download fetches anew; get only redirects.
  EXPECT_EQ(e2e::Curl(links_->URL("/acme/photos/get/" + Id(1) + "?v=" + Visit())).status, 303);
  EXPECT_EQ(Download(1).status, 200);
  // The range request and the plain download made one fetch each; the get link in between made
  // none.
  EXPECT_EQ(Fetches(), 2);
  // A body the authority breaks off breaks the visitor's transfer off: cut
  // short against its length, or no answer at all when nginx met the break
  // before it sent the head on.
  const e2e::CurlReply cut = Download(2);
  EXPECT_LT(cut.body.size(), 300'000U);
  // 18 is curl's code for a transfer that ended before its announced length, 52 the one for an
  // empty reply.
  EXPECT_TRUE(cut.err.find("(18)") != std::string::npos ||
              cut.err.find("(52)") != std::string::npos)
      << cut.err << Logs();
}

TEST_F(LinksShareDownloadE2E, StorageTroubleIs503AndRefusalsNotFound) {
  // The order of the downloads matters with 1500 bytes of room. Leaves 3 and 4 store nothing,
  // a.bin takes 1000, and 500 remain. b.bin then does not fit, e.bin would not fit even an empty
  // cache, and short.bin with its 400 would, so its 503 comes from the short body and not from
  // capacity.
  Start(1500);
  Publish({{1, "a.bin", 1000},
           {2, "b.bin", 1000},
           {3, "c.bin", 10, "status=503\n"},
           {4, "d.bin", 10, "status=404\n"},
           {5, "e.bin", 2000},
           {6, "short.bin", 400, "short=100\n"}});
  ExpectUnavailable(Download(3), "authority 503");
  ExpectUnavailable(e2e::Curl(links_->URL("/acme/photos/get/" + Id(3) + "?v=" + Visit())),
                    "authority 503 on get");
  const e2e::CurlReply refused = Download(4);
  // A 404 from the authority becomes the not-found page and not the 503 that invites a retry.
  EXPECT_EQ(refused.status, 404);
  EXPECT_NE(refused.body.find(kNotFoundText), std::string::npos);

  ASSERT_EQ(Download(1).status, 200) << Logs();
  ExpectUnavailable(Download(2), "capacity exceeded");
  ExpectUnavailable(Download(5), "larger than the cache");
  // A body shorter than announced is not stored.
  ExpectUnavailable(Download(6), "short body");
  EXPECT_FALSE(fs::exists(links_->cache_root() + "/objects/06/" + Key(6) + ".data"));
}

TEST_F(LinksShareDownloadE2E, ACacheWithoutItsReserveIs503) {
  // 24 MiB of tmpfs keep less than the 16 MiB reserve beside 10 MiB.
  Start(1 << 30, "24m");
  Publish({{1, "big.bin", 10 << 20}, {2, "small.bin", 1000}});
  ExpectUnavailable(Download(1), "no room");
  // The small file still fits, so the refused one has not left the cache without its reserve.
  EXPECT_EQ(Download(2).status, 200) << Logs();
}

TEST_F(LinksShareDownloadE2E, ACacheFileCutShortMidDownloadBreaksTheTransferOff) {
  Start();
  constexpr std::int64_t kSize = 32 << 20;
  Publish({{1, "a.bin", kSize}});
  // The HEAD fills the cache first, so the slow download below reads a finished file and no fetch
  // is involved.
  ASSERT_EQ(Download(1, {"-I"}).status, 200) << Logs();
  const std::string data = links_->cache_root() + "/objects/01/" + Key(1) + ".data";
  ASSERT_TRUE(fs::exists(data));
  auto slow = std::async(std::launch::async, [&] {
    return Download(1, {"--limit-rate", "4M", "--max-time", "60"});
  });
  // At 4 MiB a second the 32 MiB take about 8 s. After 1.5 s the visitor is near 6 MiB, past the
  // new end at 4 MiB, and most of the file is still to be sent.
  std::this_thread::sleep_for(1500ms);
  fs::resize_file(data, 4 << 20);
  const e2e::CurlReply r = slow.get();
  // The status and the full length went out before the file shrank, so the shortfall can show only
  // as a broken transfer, curl's code 18.
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), static_cast<std::size_t>(kSize));
  EXPECT_NE(r.err.find("(18)"), std::string::npos) << r.err << Logs();
}

TEST_F(LinksShareDownloadE2E, AThirdFetchWhileTwoAreHeldIs503AndNeverSent) {
  // Without a cache each download holds a fetch of its own. Both stalls wait for the same "go", so
  // one Touch releases them together.
  Start(0);
  Publish({{1, "a.bin", 1 << 20, "stall_at=1\nstall_until=go\n"},
           {2, "b.bin", 1 << 20, "stall_at=1\nstall_until=go\n"},
           {3, "c.bin", 100}});
  auto a = std::async(std::launch::async, [&] { return Download(1, {"--max-time", "30"}); });
  auto b = std::async(std::launch::async, [&] { return Download(2, {"--max-time", "30"}); });
  // Both fetches must be held before the third download starts, or it could take one of the two
  // places itself.
  ASSERT_TRUE(AwaitFetches(2)) << Logs();
  ExpectUnavailable(Download(3), "third fetch");
  // The count stays at 2: the third download was refused before the authority was asked.
  EXPECT_EQ(Fetches(), 2);
  links_->authority().Touch("go");
  // Both transfers are awaited before the last download, which needs a free place.
  EXPECT_TRUE(a.get().body == e2e::StandInBody(0, 1 << 20));
  EXPECT_TRUE(b.get().body == e2e::StandInBody(0, 1 << 20));
  EXPECT_EQ(Download(3).status, 200);
}

// The maintenance status as the maintenance loop last wrote it.
base::json::Value Status(const e2e::LinksHarness& links) {
  // The file is read anew on each call, so two calls some time apart show whether a sweep ran in
  // between.
  std::ifstream in(links.cache_root() + "/.maintenance-status.json");
  std::stringstream s;
  s << in.rdbuf();
  base::json::Value v;
  (void)base::json::Decode(s.str(), v);
  return v;
}

TEST_F(LinksShareDownloadE2E, AStalledFillHoldsUpNoOtherDownloadAndSweepsLeaveIt) {
  // Room for two of the three objects.
  Start(20 << 20, "", "1s");
  constexpr std::int64_t kSize = 8 << 20;
  // The stall comes at 1 MiB of 8, so the unfinished file stays small while its announced size is
  // large. The capacity check below depends on that gap.
  Publish({{1, "slow.bin", kSize, "stall_at=1048576\nstall_until=go\n"},
           {2, "fast.bin", kSize},
           {3, "third.bin", kSize}});
  // The first fetch stores fast.bin, so the wait for two fetches below means that the slow one has
  // begun.
  ASSERT_EQ(Download(2, {"-I"}).status, 200) << Logs();

  auto slow = std::async(std::launch::async, [&] { return Download(1, {"--max-time", "40"}); });
  ASSERT_TRUE(AwaitFetches(2)) << Logs();
  const std::string shard = links_->cache_root() + "/objects/01";
  // Counts the unfinished files in leaf 1's shard, told by their ".leaf-" prefix. A shard
  // directory that does not exist counts as none.
  auto temp_files = [&] {
    int n = 0;
    if (fs::exists(shard)) {
      for (const auto& e : fs::directory_iterator(shard)) {
        n += e.path().filename().string().starts_with(".leaf-") ? 1 : 0;
      }
    }
    return n;
  };
  // A cached download goes at full speed beside the stalled fill.
  const auto t0 = std::chrono::steady_clock::now();
  const e2e::CurlReply fast = Download(2, {"--max-time", "5"});
  EXPECT_EQ(fast.status, 200) << Logs();
  EXPECT_TRUE(fast.body == e2e::StandInBody(0, kSize));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The stalled fill's bytes count: a third object finds no room.
  ExpectUnavailable(Download(3), "capacity with a fill in progress");

  // Sweeps run meanwhile and leave the fill's file alone.
  const std::string before = Status(*links_).find("finished_at")->string();
  // Sweeps are set to run every second, so 2.5 s leave time for a new one to finish and change
  // finished_at.
  std::this_thread::sleep_for(2500ms);
  const base::json::Value status = Status(*links_);
  EXPECT_NE(status.find("finished_at")->string(), before);
  EXPECT_EQ(status.find("state")->string(), "checked") << Logs();
  EXPECT_EQ(temp_files(), 1);

  links_->authority().Touch("go");
  const e2e::CurlReply r = slow.get();
  EXPECT_EQ(r.status, 200) << Logs();
  EXPECT_TRUE(r.body == e2e::StandInBody(0, kSize));
  // Once the fill is complete, no unfinished file remains in the shard.
  EXPECT_EQ(temp_files(), 0);
  // The refused third object is among the three: with a cache the authority is asked before the
  // room is found wanting. The repeated download of fast.bin added none.
  EXPECT_EQ(Fetches(), 3);
}

// The first link of the page that starts with `prefix`, unescaped; empty
// when there is none.
std::string FirstLink(const std::string& page, const std::string& prefix) {
  const std::size_t at = page.find(prefix);
  if (at == std::string::npos) return "";
  // The link runs up to the next double quote, so the prefix has to occur first inside a quoted
  // attribute.
  std::string link = page.substr(at, page.find('"', at) - at);
  // Undoes the HTML escaping of "&" and no other entity. Each pass shortens the link, so the loop
  // ends.
  for (std::size_t amp; (amp = link.find("&amp;")) != std::string::npos;) link.replace(amp, 5, "&");
  return link;
}

// An open share of one file in a real repository.
void PublishAFile(const std::string& dir) {
  // "wakacje" is the last part of the address the test opens, and the body is the one it compares
  // with. Change them in both places.
  e2e::PublishRepository(dir, "plan lotu.bin", e2e::StandInBody(0, 300'001),
                         {{"0b0b0b0b-0000-4000-8000-000000000001", "wakacje", ""}});
}

TEST_F(LinksShareDownloadE2E, DownloadsFromTheBuiltAuthority) {
  // The braces give both list elements the type std::int64_t, which the deduced list needs. The
  // first round runs with a cache of 1 GiB, the second with none.
  for (const std::int64_t cache : {std::int64_t{1} << 30, std::int64_t{0}}) {
    SCOPED_TRACE(cache ? "cached" : "uncached");
    e2e::LinksSettings settings;
    // The built authority answers here, so Publish and its signed visit are not used. The test
    // obtains its visit as a visitor does, by following the links from the share's address.
    settings.authority_program = TORVEX_PUBLIC_AUTHORITY_PATH;
    settings.mail_program = TORVEX_MAIL_PATH;
    settings.publish = PublishAFile;
    settings.cache_max_size = cache;
    base::Result<std::unique_ptr<e2e::LinksHarness>> h =
        e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
    ASSERT_TRUE(h) << h.error().text();
    links_ = std::move(*h);

    const e2e::CurlReply open = e2e::Curl(links_->URL("/kasia/wakacje"));
    ASSERT_EQ(open.status, 303) << links_->Log("links.log") << links_->Log("authority.log");
    const e2e::CurlReply page = e2e::Curl(links_->URL(open.header("location")));
    ASSERT_EQ(page.status, 200);
    const std::string link = FirstLink(page.body, "/kasia/wakacje/get/");
    ASSERT_FALSE(link.empty()) << page.body;
    const e2e::CurlReply get = e2e::Curl(links_->URL(link));
    ASSERT_EQ(get.status, 303) << links_->Log("links.log") << links_->Log("authority.log");
    ASSERT_TRUE(get.header("location").starts_with("/kasia/wakacje/file/"));
    // The same link is used twice: it is not spent by the first download, with or without a cache.
    for (int i = 0; i < 2; ++i) {
      const e2e::CurlReply r = e2e::Curl(links_->URL(get.header("location")));
      ASSERT_EQ(r.status, 200) << links_->Log("links.log") << links_->Log("authority.log");
      EXPECT_TRUE(r.body == e2e::StandInBody(0, 300'001)) << r.body.size();
      EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"plan lotu.bin\"");
    }
    // The next round starts its harness before assigning it to links_. Without this reset the old
    // one would still be running at that moment.
    links_.reset();
  }
}

// A shared folder of a real repository holding, beside a good file, two
// names Subversion takes but the path rule refuses.
void PublishAFolderWithRefusedNames(const std::string& dir) {
  // The refused names are one with a backslash and one ending in a space. The share covers the
  // folder "docs", so the page and the download name its files without that prefix.
  e2e::PublishRepository(
      dir,
      {{"docs/good.txt", "good bytes\n"}, {"docs/a\\b.txt", "back\n"}, {"docs/trail.txt ", "t\n"}},
      {{"0b0b0b0b-0000-4000-8000-000000000001", "dokumenty", "", "docs"}});
}

TEST_F(LinksShareDownloadE2E, RefusedNamesLeaveTheRestOfTheFolderServed) {
  e2e::LinksSettings settings;
  settings.authority_program = TORVEX_PUBLIC_AUTHORITY_PATH;
  settings.mail_program = TORVEX_MAIL_PATH;
  settings.publish = PublishAFolderWithRefusedNames;
  settings.cache_max_size = std::int64_t{1} << 30;
  base::Result<std::unique_ptr<e2e::LinksHarness>> h =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  ASSERT_TRUE(h) << h.error().text();
  links_ = std::move(*h);
  auto logs = [&] { return links_->Log("links.log") + links_->Log("authority.log"); };

  const e2e::CurlReply open = e2e::Curl(links_->URL("/kasia/dokumenty"));
  ASSERT_EQ(open.status, 303) << logs();
  const std::string listing = open.header("location");
  // The listing is shown twice here and once more below, so that the check for a single log line
  // per name means something.
  for (int visit = 0; visit < 2; ++visit) {
    const e2e::CurlReply page = e2e::Curl(links_->URL(listing));
    ASSERT_EQ(page.status, 200) << logs();
    EXPECT_NE(page.body.find(">good.txt<"), std::string::npos);
    EXPECT_EQ(page.body.find("a\\b.txt"), std::string::npos);
    EXPECT_EQ(page.body.find("trail.txt"), std::string::npos);
    // One served file has two links, so a further file in the listing would raise the count.
    EXPECT_EQ(e2e::Occurrences(page.body, "/get/"), 2u) << page.body;  // the name and "Pobierz"
  }
  const e2e::CurlReply page = e2e::Curl(links_->URL(listing));
  const std::string link = FirstLink(page.body, "/kasia/dokumenty/get/");
  ASSERT_FALSE(link.empty()) << page.body;
  const e2e::CurlReply get = e2e::Curl(links_->URL(link));
  ASSERT_EQ(get.status, 303) << logs();
  const e2e::CurlReply file = e2e::Curl(links_->URL(get.header("location")));
  ASSERT_EQ(file.status, 200) << logs();
  EXPECT_EQ(file.body, "good bytes\n");
  EXPECT_EQ(file.header("content-disposition"), "attachment; filename=good.txt");

  // Named once each, with the share, however often the share was shown.
  const std::string log = links_->Log("authority.log");
  const std::string share = "share kasia/dokumenty (channel 0b0b0b0b-0000-4000-8000-000000000001)";
  // The log writes paths quoted and escaped: the raw strings hold two backslashes for the one in
  // the name, and the closing quote makes the trailing space visible.
  for (const std::string path : {R"("docs/a\\b.txt")", R"("docs/trail.txt ")"}) {
    EXPECT_EQ(e2e::Occurrences(log, share + " leaves out " + path), 1u) << log;
  }
}

}  // namespace
}  // namespace torvex
