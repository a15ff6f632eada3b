// ZIP bundles through Debian's nginx and the built torvex-links with the
// leaf cache on: the whole share, a folder and ticked objects posted with
// curl, the limits, one bundle at a time, and an archive cut short when a
// cache file breaks mid-stream. Archives are read back by unzip, zipinfo
// and Python's zipfile; the stand-in authority generates the bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/links_publish.hpp"
#include "tests/harness/worker_harness.hpp"
#include "tests/helpers/standin_wire.hpp"

namespace torvex {
namespace {

using namespace std::chrono_literals;
using publicshares::channel::Projection;
using publicshares::channel::PublicObject;

constexpr const char* kNotFoundText = "Przestrzeń niedostępna :(";
constexpr const char* kSelectNotice = "Najpierw zaznacz przynajmniej jeden plik.";

// Public ids of the stand-in's leaves are lower-case letters and digits.
std::string Id(int n) { return fmt::format("obj{:013d}", n); }

std::string Key(int n) { return fmt::format("{:02x}{:062x}", n, n); }

Projection Share(std::vector<PublicObject> objects, const std::string& date) {
  Projection p = publicshares::channel::testShare();
  p.Objects = std::move(objects);
  p.UpdatedAt = *base::ParseRFC3339(date);
  return p;
}

// The stand-in answers every address with `p` at revision 7, and checks
// and fetches of its objects with generated bodies of their sizes; the
// n-th object (from 1) has the cache key Key(n).
void Publish(const e2e::StandInAuthority& authority, const Projection& p) {
  authority.Publish(p);
  for (std::size_t i = 0; i < p.Objects.size(); ++i) {
    const PublicObject& o = p.Objects[i];
    authority.Leaf(o.PublicID,
                   fmt::format("key={}\nname={}\nsize={}\n", Key(static_cast<int>(i + 1)),
                                 o.DisplayName, o.Size.value_or(0)));
  }
}

// What the readers make of an archive file.
struct Archive {
  bool unzip_ok = false;
  std::string unzip;
  std::string zipinfo;
  std::string entries;  // Python's zipfile: name|utf-8|time|size|bytes lines
};

// A reading tool with its locale and time zone fixed.
e2e::Outcome Tool(const std::string& path, std::vector<std::string> args,
                  std::vector<std::string> env, base::Duration bound) {
  base::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = {"TZ=UTC", "LC_ALL=C.UTF-8"};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  return e2e::RunCommand(std::move(cmd), bound);
}

Archive Read(const std::string& path) {
  Archive a;
  const e2e::Outcome t = Tool("/usr/bin/unzip", {"-t", path}, {}, 120s);
  a.unzip_ok = t.status == 0 && t.out.find("No errors detected") != std::string::npos;
  a.unzip = t.out + t.err;
  a.zipinfo = Tool("/usr/bin/zipinfo", {"-v", path}, {}, 120s).out;
  const e2e::Outcome py =
      Tool("/usr/bin/python3", {TORVEX_BUNDLE_READER, path}, {"PYTHONIOENCODING=utf-8"}, 300s);
  a.entries = py.status == 0 ? py.out : "unreadable: " + py.err.substr(py.err.rfind('\n', py.err.size() - 2) + 1);
  return a;
}

std::string Entry(const std::string& name, std::int64_t size, const std::string& time,
                  bool utf8 = false) {
  return fmt::format("{}|{}|{}|{}|{}\n", name, utf8 ? 2048 : 0, time, size,
                     size > (64 << 20) ? "read" : "ok");
}

class LinksShareBundleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
  }

  void Start(e2e::LinksSettings settings = {}) {
    if (settings.cache_max_size == 0) settings.cache_max_size = 1 << 30;
    base::Result<std::unique_ptr<e2e::LinksHarness>> h =
        e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
    ASSERT_TRUE(h) << h.error().text();
    links_ = std::move(*h);
  }

  // A fresh visit of the share: "/acme/photos?v=...".
  std::string Visit(const std::string& address = "/acme/photos") const {
    const e2e::CurlReply entry = e2e::Curl(links_->URL(address));
    EXPECT_EQ(entry.status, 303) << entry.err << links_->Log("links.log")
                                 << ::testing::PrintToString(links_->authority().Seen());
    return entry.header("location");
  }
  std::string Token(const std::string& visit) const {
    auto query = base::ParseQuery(visit.substr(visit.find('?') + 1));
    return query && !(*query)["v"].empty() ? (*query)["v"][0] : "";
  }
  // The bundle address of the visit's share.
  std::string BundleURL(const std::string& visit) const {
    return links_->URL(visit.substr(0, visit.find('?')) +
                       "/bundle?v=" + base::QueryEscape(Token(visit)));
  }
  // Posts `form` to the bundle address; the body goes to <dir>/<file>.
  e2e::CurlReply Bundle(const std::string& visit, const std::string& form,
                        const std::string& file = "bundle.zip") const {
    return e2e::Curl(BundleURL(visit), {"--data", form, "-o", links_->dir() + "/" + file,
                                        "--max-time", "15"});
  }
  // The same in curl's own process, slowed to `rate` when given, for rows
  // that run beside it or take long; its outcome within `bound`.
  std::future<e2e::Outcome> SlowBundle(const std::string& visit, const std::string& form,
                                       const std::string& file, const std::string& rate,
                                       std::chrono::seconds bound = 60s) const {
    base::Command cmd;
    cmd.path = "/usr/bin/curl";
    cmd.args = {"-sS", "--max-time", std::to_string(bound.count()), "--data", form, "-o",
                links_->dir() + "/" + file, "-w", "%{http_code}"};
    if (!rate.empty()) cmd.args.insert(cmd.args.end(), {"--limit-rate", rate});
    cmd.args.insert(cmd.args.end(), {"--", BundleURL(visit)});
    cmd.env = {"PATH=/usr/bin:/bin"};
    return std::async(std::launch::async,
                      [cmd, bound] { return e2e::RunCommand(cmd, bound + 30s); });
  }
  // Waits until <dir>/<file> holds at least `bytes` bytes; false after 15 s.
  bool Grows(const std::string& file, std::uintmax_t bytes) const {
    const std::string path = links_->dir() + "/" + file;
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      std::error_code ec;
      if (std::filesystem::file_size(path, ec) >= bytes && !ec) return true;
    }
    return false;
  }

  std::unique_ptr<e2e::LinksHarness> links_;
};

TEST_F(LinksShareBundleE2E, WholeShareFolderAndTickedObjects) {
  Start();
  const Projection share = Share({{Id(1), "docs/Raport.pdf", 100},
                                  {Id(2), "docs/raport.PDF", 50},
                                  {Id(3), "docs/Raport.pdf", 70},
                                  {Id(4), "...", 10},
                                  {Id(5), ". .", 11},
                                  {Id(6), "plan:v2?.dwg", 12},
                                  {Id(7), ".ukryte/notatka.txt", 13},
                                  {Id(8), "a/x.txt", 14},
                                  {Id(9), "ab/y.txt", 15},
                                  {Id(10), "Zażółć gęślą.txt", 4097}},
                                 "2024-05-01T10:00:00+02:00");
  Publish(links_->authority(), share);
  const std::string visit = Visit();
  const std::string when = "2024-05-01 08:00:00";

  const e2e::CurlReply all = Bundle(visit, "all=1");
  ASSERT_EQ(all.status, 200) << all.err << links_->Log("links.log");
  EXPECT_EQ(all.header("content-type"), "application/zip");
  EXPECT_EQ(all.header("content-disposition"), "attachment; filename=photos.zip");
  EXPECT_EQ(all.header("cache-control"), "private, no-store");
  EXPECT_EQ(all.header("content-length"), "");
  Archive a = Read(links_->dir() + "/bundle.zip");
  EXPECT_TRUE(a.unzip_ok) << a.unzip;
  EXPECT_EQ(a.entries, Entry("docs/Raport.pdf", 100, when) + Entry("docs/raport (2).PDF", 50, when) +
                           Entry("docs/Raport (3).pdf", 70, when) + Entry("plik", 10, when) +
                           Entry(" ", 11, when) + Entry("plan_v2_.dwg", 12, when) +
                           Entry("ukryte/notatka.txt", 13, when) + Entry("a/x.txt", 14, when) +
                           Entry("ab/y.txt", 15, when) +
                           Entry("Zażółć gęślą.txt", 4097, when, true));
  EXPECT_NE(a.zipinfo.find("2024 May 1 08:00:00 UTC"), std::string::npos) << a.zipinfo;
  EXPECT_NE(a.zipinfo.find("file last modified on (DOS date/time):          2024 May 1 08:00:00"),
            std::string::npos);
  EXPECT_NE(a.zipinfo.find("compression method:                             none (stored)"),
            std::string::npos);
  EXPECT_NE(a.zipinfo.find("extended local header:                          yes"),
            std::string::npos);
  // Read as UTF-8 only by the flag: without it unzip takes the name for
  // code page 437.
  EXPECT_NE(a.zipinfo.find("\n  Zażółć gęślą.txt\n"), std::string::npos)
      << a.zipinfo.substr(a.zipinfo.find("Central directory entry #10:"), 200);
  EXPECT_EQ(links_->authority().Count("/v1/fetch"), 10);

  // A folder takes what lies below it, however the path is written, and
  // not the folder whose name only begins the same; from the cache now.
  for (const std::string form : {"folder=a", "folder=a%2F", "folder=a%2F%2F", "folder=%2Fa"}) {
    const e2e::CurlReply r = Bundle(visit, form);
    ASSERT_EQ(r.status, 200) << form;
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=a.zip") << form;
    EXPECT_EQ(Read(links_->dir() + "/bundle.zip").entries, Entry("a/x.txt", 14, when)) << form;
  }
  const e2e::CurlReply ticked =
      Bundle(visit, "object=" + Id(10) + "&object=" + Id(2) + "&object=" + Id(10));
  ASSERT_EQ(ticked.status, 200);
  EXPECT_EQ(ticked.header("content-disposition"), "attachment; filename=photos-wybrane.zip");
  a = Read(links_->dir() + "/bundle.zip");
  EXPECT_TRUE(a.unzip_ok) << a.unzip;
  EXPECT_EQ(a.entries,
            Entry("docs/raport.PDF", 50, when) + Entry("Zażółć gęślą.txt", 4097, when, true));
  EXPECT_EQ(links_->authority().Count("/v1/fetch"), 10);

  // An unknown tick goes back to the listing, which asks for a selection.
  const e2e::CurlReply unknown = Bundle(visit, "object=" + Id(2) + "&object=obj99");
  ASSERT_EQ(unknown.status, 303);
  const std::string back = unknown.header("location");
  EXPECT_TRUE(back.starts_with("/acme/photos?v=")) << back;
  EXPECT_TRUE(back.ends_with("&notice=select")) << back;
  const e2e::CurlReply listing = e2e::Curl(links_->URL(back));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find(kSelectNotice), std::string::npos);
  EXPECT_NE(listing.body.find("Pobierz zaznaczone"), std::string::npos);
  EXPECT_EQ(Bundle(visit, "folder=nic").status, 303);

  // A visit that does not verify never reaches the cache.
  const e2e::CurlReply forged = e2e::Curl(links_->URL("/acme/photos/bundle?v=x"), {"--data", "all=1"});
  EXPECT_EQ(forged.status, 404);
  EXPECT_NE(forged.body.find(kNotFoundText), std::string::npos);
}

TEST_F(LinksShareBundleE2E, EarlySharesAreDatedAtTheFormatsFirstDay) {
  Start();
  Publish(links_->authority(), Share({{Id(1), "stary.txt", 20}}, "1975-06-01T12:00:00Z"));
  ASSERT_EQ(Bundle(Visit(), "all=1").status, 200)
      << links_->Log("links.log") << links_->Log("standin.log")
      << ::testing::PrintToString(links_->authority().Seen());
  const Archive a = Read(links_->dir() + "/bundle.zip");
  EXPECT_EQ(a.entries, Entry("stary.txt", 20, "1980-01-02 00:00:00"));
  EXPECT_NE(a.zipinfo.find("1980 Jan 2 00:00:00"), std::string::npos) << a.zipinfo;
}

TEST_F(LinksShareBundleE2E, LimitsAreInclusive) {
  e2e::LinksSettings settings;
  settings.bundle_max_files = 3;
  settings.bundle_max_size = 30;
  Start(settings);
  Publish(links_->authority(), Share({{Id(1), "a", 10},
                                      {Id(2), "b", 10},
                                      {Id(3), "c", 10},
                                      {Id(4), "d", 1},
                                      {Id(5), "e", 11}},
                                     "2024-05-01T10:00:00Z"));
  const std::string visit = Visit();
  auto ticks = [](std::vector<int> ids) {
    std::string form;
    for (int n : ids) form += (form.empty() ? "object=" : "&object=") + Id(n);
    return form;
  };
  // Three files of 30 bytes: both limits met exactly.
  const e2e::CurlReply exact = Bundle(visit, ticks({1, 2, 3}));
  ASSERT_EQ(exact.status, 200) << links_->Log("links.log");
  EXPECT_TRUE(Read(links_->dir() + "/bundle.zip").unzip_ok);
  EXPECT_EQ(Bundle(visit, ticks({1, 2, 4})).status, 200);
  // One file more, or one byte more.
  for (const std::string& form : {std::string("all=1"), ticks({1, 2, 3, 4}), ticks({1, 2, 5})}) {
    const e2e::CurlReply r = Bundle(visit, form);
    EXPECT_EQ(r.status, 404) << form;
    EXPECT_NE(r.header("content-type"), "application/zip") << form;
  }
}

TEST_F(LinksShareBundleE2E, OneBundleAtATimeWhileSingleDownloadsGoOn) {
  Start();
  constexpr std::int64_t kBig = 16 << 20;
  Publish(links_->authority(),
          Share({{Id(1), "duzy.bin", kBig}, {Id(2), "maly.txt", 5000}}, "2024-05-01T10:00:00Z"));
  const std::string visit = Visit();
  std::future<e2e::Outcome> slow = SlowBundle(visit, "all=1", "slow.zip", "2M");
  ASSERT_TRUE(Grows("slow.zip", 1)) << links_->Log("links.log");

  const e2e::CurlReply second = Bundle(visit, "all=1", "second.zip");
  EXPECT_EQ(second.status, 404);
  const e2e::CurlReply file =
      e2e::Curl(links_->URL("/acme/photos/file/" + Id(2) + "?v=" + base::QueryEscape(Token(visit))));
  EXPECT_EQ(file.status, 200) << links_->Log("links.log");
  EXPECT_TRUE(file.body == e2e::StandInBody(0, 5000)) << file.body.size() << " bytes";

  const e2e::Outcome first = slow.get();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "200");
  const Archive a = Read(links_->dir() + "/slow.zip");
  EXPECT_TRUE(a.unzip_ok) << a.unzip;
  EXPECT_EQ(a.entries, Entry("duzy.bin", kBig, "2024-05-01 10:00:00") +
                           Entry("maly.txt", 5000, "2024-05-01 10:00:00"));
  // The place came back with the end of the first bundle.
  EXPECT_EQ(Bundle(visit, "all=1", "third.zip").status, 200);
}

TEST_F(LinksShareBundleE2E, ABrokenCacheFileMidStreamAbortsTheArchive) {
  Start();
  constexpr std::int64_t kBig = 16 << 20;
  Publish(links_->authority(),
          Share({{Id(1), "duzy.bin", kBig}, {Id(2), "maly.txt", 70000}}, "2024-05-01T10:00:00Z"));
  const std::string visit = Visit();
  std::future<e2e::Outcome> slow = SlowBundle(visit, "all=1", "cut.zip", "2M");
  ASSERT_TRUE(Grows("cut.zip", 1)) << links_->Log("links.log");
  // Both leaves are pinned by now; the second one's file shrinks.
  const std::string data = links_->cache_root() + "/objects/02/" + Key(2) + ".data";
  ASSERT_EQ(::truncate(data.c_str(), 100), 0) << data;
  const e2e::Outcome cut = slow.get();
  EXPECT_NE(cut.status, 0) << "curl took the cut archive for a whole one"
                           << links_->Log("nginx/error.log") << links_->Log("links.log");
  EXPECT_NE(cut.err.find("transfer closed"), std::string::npos) << cut.err;
  const Archive a = Read(links_->dir() + "/cut.zip");
  EXPECT_FALSE(a.unzip_ok) << a.unzip;
  EXPECT_TRUE(a.entries.starts_with("unreadable")) << a.entries;

  // Untouched, the same bundle is whole: the broken entry is fetched again.
  ASSERT_EQ(Bundle(visit, "all=1").status, 200);
  const Archive whole = Read(links_->dir() + "/bundle.zip");
  EXPECT_TRUE(whole.unzip_ok) << whole.unzip;
  EXPECT_EQ(whole.entries, Entry("duzy.bin", kBig, "2024-05-01 10:00:00") +
                               Entry("maly.txt", 70000, "2024-05-01 10:00:00"));
}


TEST_F(LinksShareBundleE2E, TheListingsBundleFormInTheBrowser) {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    ASSERT_EQ(::access(p, X_OK), 0) << p << " missing: scripts/setup installs it";
  }
  Start();
  Publish(links_->authority(), Share({{Id(1), "a.txt", 30}, {Id(2), "docs/b.txt", 40}},
                                     "2024-05-01T10:00:00Z"));
  base::Result<std::vector<base::json::Value>> browsed = e2e::BrowseShare(
      *links_, TORVEX_SHARE_BROWSER_SCRIPT, TORVEX_TEST_OUTPUT_DIR, "bundle", links_->URL(Visit()));
  ASSERT_TRUE(browsed) << browsed.error().text();
  const std::vector<base::json::Value>& pages = *browsed;
  ASSERT_EQ(pages.size(), 3u);
  for (const base::json::Value& page : pages) {
    EXPECT_TRUE(page.find("csp")->array().empty()) << page.find("name")->string();
  }
  const base::json::Value& shown = pages[0];
  EXPECT_EQ(shown.find("forms")->number(), "1");
  EXPECT_EQ(shown.find("boxes")->number(), "2");
  std::vector<std::string> buttons;
  for (const base::json::Value& b : shown.find("buttons")->array()) buttons.push_back(b.string());
  EXPECT_EQ(buttons, (std::vector<std::string>{"Pobierz zaznaczone", "Pobierz całość",
                                               "Pobierz folder"}));
  EXPECT_NE(pages[1].find("text")->string().find(kSelectNotice), std::string::npos);
  // The download saves the ticked file's bundle under its own name.
  const base::json::Value* saved = pages[2].find("downloads");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->array().size(), 1u);
  EXPECT_EQ(saved->array()[0].string(), "photos-wybrane.zip");
  const Archive a = Read(links_->dir() + "/browser-bundle/downloads/photos-wybrane.zip");
  EXPECT_TRUE(a.unzip_ok) << a.unzip;
}

// An open share of one file in a real repository.
void PublishAFile(const std::string& dir) {
  e2e::PublishRepository(dir, "Raport ż.pdf", e2e::StandInBody(0, 300'001),
                         {{"0b0b0b0b-0000-4000-8000-000000000001", "wakacje", ""}});
}

TEST_F(LinksShareBundleE2E, ABundleFromTheBuiltAuthority) {
  e2e::LinksSettings settings;
  settings.authority_program = TORVEX_PUBLIC_AUTHORITY_PATH;
  settings.mail_program = TORVEX_MAIL_PATH;
  settings.publish = PublishAFile;
  Start(settings);
  const std::string visit = Visit("/kasia/wakacje");
  const e2e::CurlReply page = e2e::Curl(links_->URL(visit));
  ASSERT_EQ(page.status, 200) << links_->Log("authority.log");
  EXPECT_NE(page.body.find("Pobierz całość"), std::string::npos);
  // The share's date as the listing shows it, DD.MM.YYYY, is the entries'.
  const std::size_t at = page.body.find("published-date\">");
  ASSERT_NE(at, std::string::npos);
  const std::string shown = page.body.substr(at + 16, 10);
  const std::string day = shown.substr(6, 4) + "-" + shown.substr(3, 2) + "-" + shown.substr(0, 2);

  const e2e::CurlReply r = Bundle(visit, "all=1");
  ASSERT_EQ(r.status, 200) << links_->Log("links.log") << links_->Log("authority.log");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=wakacje.zip");
  const Archive a = Read(links_->dir() + "/bundle.zip");
  EXPECT_TRUE(a.unzip_ok) << a.unzip;
  EXPECT_TRUE(a.entries.starts_with("Raport ż.pdf|2048|" + day + " ")) << a.entries << day;
  EXPECT_TRUE(a.entries.ends_with("|300001|ok\n")) << a.entries;
}

// An entry above 4 GiB and a small one after it: the second entry's
// offset and the central directory lie past 4 GiB. Slow (about 4.3 GB
// cached and 4.3 GB of archive written and read back); skipped when the
// disk cannot hold both.
TEST_F(LinksShareBundleE2E, Zip64EntryAbove4GiBThenASmallOne) {
  constexpr std::int64_t kBig = (std::int64_t{4} << 30) + 4097;
  std::error_code ec;
  const std::filesystem::space_info space =
      std::filesystem::space(std::filesystem::temp_directory_path(), ec);
  if (ec || space.available < static_cast<std::uintmax_t>(2 * kBig + (std::int64_t{4} << 30))) {
    GTEST_SKIP() << "disk too full for two copies of 4 GiB";
  }
  e2e::LinksSettings settings;
  settings.cache_max_size = std::int64_t{6} << 30;
  settings.bundle_max_size = std::int64_t{5} << 30;
  Start(settings);
  Publish(links_->authority(),
          Share({{Id(1), "duzy.bin", kBig}, {Id(2), "maly.txt", 5000}}, "2024-05-01T10:00:00Z"));
  const e2e::Outcome got = SlowBundle(Visit(), "all=1", "zip64.zip", "", 900s).get();
  ASSERT_EQ(got.status, 0) << got.err << links_->Log("links.log");
  EXPECT_EQ(got.out, "200");
  const std::string archive = links_->dir() + "/zip64.zip";
  const Archive a = Read(archive);
  EXPECT_TRUE(a.unzip_ok) << a.unzip;
  EXPECT_EQ(a.entries, Entry("duzy.bin", kBig, "2024-05-01 10:00:00") +
                           Entry("maly.txt", 5000, "2024-05-01 10:00:00"));
  std::filesystem::remove(archive, ec);
}

}  // namespace
}  // namespace torvex
