// The link web program's pages in headless Chromium (Selenium), through
// nginx: the browser applies each inline stylesheet under the page's own
// policy and reports nothing against it. Screenshots stay in the build
// tree's test output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a Python browser script once over three pages, two from a links harness in demo mode and
// one a data URL, then checks the JSON line it prints for each. Lines are stored under their page
// name, so the names passed before each "=" must match the keys looked up afterwards. The data URL
// page is the control: its policy refuses its own stylesheet, and only its reported violation
// shows that an empty report on the other two means anything.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";

std::string Messages(const base::json::Value& page) {
  std::string out;
  for (const base::json::Value& m : page.find("csp")->array()) out += m.string() + "\n";
  return out;
}

TEST(LinksBrowserE2E, PagesApplyTheirStylesheetUnderTheirPolicy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
  // A missing browser or driver fails the test instead of skipping it; only the lack of root
  // skips.
  for (const char* p : {kChromium, kDriver}) {
    ASSERT_EQ(::access(p, X_OK), 0) << p << " missing: scripts/setup installs it";
  }
  e2e::LinksSettings settings;
  settings.demo = true;
  base::Result<std::unique_ptr<e2e::LinksHarness>> links =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  ASSERT_TRUE(links) << links.error().text();
  const std::string profile = (*links)->dir() + "/browser";
  fs::create_directories(profile);
  fs::create_directories(TORVEX_TEST_OUTPUT_DIR);
  // The detector's own check: a page whose policy refuses its stylesheet.
  const std::string refused =
      "data:text/html;base64," +
      base::Base64Encode("<!doctype html><meta http-equiv=\"Content-Security-Policy\" "
                         "content=\"style-src 'none'\"><style>body{background:#ff6a00}</style>"
                         "<p>refused</p>");
  base::Command cmd;
  cmd.path = "/usr/bin/python3";
  cmd.args = {TORVEX_LINKS_BROWSER_SCRIPT,
              kChromium,
              kDriver,
              profile,
              TORVEX_TEST_OUTPUT_DIR,
              "not-found=" + (*links)->URL("/nope"),
              "demo-refusal=" + (*links)->URL("/acme/photos/get/abc"),
              "refused-control=" + refused};
  // HOME is the scratch profile directory, so what the browser keeps under its home stays inside
  // the harness's directory.
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + profile, "LANG=C.UTF-8"};
  const e2e::Outcome r = e2e::RunCommand(cmd, 120s);
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, base::json::Value> pages;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    base::json::Value v;
    // Decode returns an error that is false on success, so a blank or stray line on the script's
    // stdout fails here.
    ASSERT_FALSE(base::json::Decode(line, v)) << line;
    pages[v.find("name")->string()] = v;
  }
  // A repeated name overwrites its earlier entry, so three entries mean three different names.
  ASSERT_EQ(pages.size(), 3u) << r.out;
  for (const auto& [name, title] : std::map<std::string, std::string>{
           {"not-found", "Nie znaleziono — torvex"},
           {"demo-refusal", "Serwer demonstracyjny · Demo server — torvex"}}) {
    const base::json::Value& p = pages[name];
    EXPECT_EQ(p.find("title")->string(), title) << name;
    EXPECT_TRUE(p.find("csp")->array().empty()) << name << ": " << Messages(p);
    // An empty violation list alone would also fit a page with no stylesheet at all, so rules must
    // have been loaded too. The number is compared as its text.
    EXPECT_NE(p.find("rules")->number(), "0") << name;
    EXPECT_TRUE(p.find("styled")->boolean())
        << name << ": colour " << p.find("color")->string() << " on "
        << p.find("background")->string();
    EXPECT_NE(p.find("dark_background")->string(), p.find("background")->string())
        << name << ": the dark scheme's rules do not apply";
    // The link home wears the brand's accent, #ff6a00.
    EXPECT_EQ(p.find("home")->string(), "rgb(255, 106, 0)") << name;
    EXPECT_TRUE(fs::file_size(p.find("screenshot")->string()) > 0) << name;
  }
  // If these two fail, the checks above prove nothing: the script would not be noticing refused
  // styles.
  const base::json::Value& control = pages["refused-control"];
  EXPECT_FALSE(control.find("csp")->array().empty());
  EXPECT_FALSE(control.find("styled")->boolean());
}

}  // namespace
}  // namespace torvex
