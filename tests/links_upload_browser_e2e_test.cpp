// The upload page in headless Chromium through Debian's nginx and the built
// torvex-links, with the stand-in authority answering the channel, the code
// step and the status queries: files picked through the file input, one
// withdrawn and one flagged, each sent as its own POST into the quarantine
// and followed until the stand-in answers it accepted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/time.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/recipientotp/service.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/upload_channel_fixture.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using publicshares::channel::UploadProjection;

// Both tests put this invitation in the page address, and the landed records are expected to carry
// its hash. The code-step grant is made from the same hash, so the address, the grant and the
// records have to agree on this one value.
constexpr const char* kInvitation = e2e::kUploadInvitation;
// Three by two pixels.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00"
    "\x00\x00\x02\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x11\x49\x44\x41\x54\x78"
    "\x9c\x63\xf8\xcf\xc0\x00\x41\x0c\x30\xc6\x7f\x00\x3b\xd8\x05\xfb\x39\x4d\x96\xa5\x00"
    "\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);
constexpr const char* kEpoch = "0b1e5f6a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";

std::string Json(int status, const std::string& body) {
  return e2e::StandInAuthority::JSON(status, body);
}

// The flag is the one field changed on the fixture's projection: false leads straight to the file
// form, true puts the code step before it. ExpectLandedWhole compares against Channel(false) in
// both tests, which works because the flag leaves ChannelID alone.
UploadProjection Channel(bool require_otp) {
  UploadProjection p = e2e::UploadChannel();
  p.RequireOTP = require_otp;
  return p;
}

// Binary mode keeps the bytes exact for the comparison. A file that cannot be opened reads as an
// empty string, so the caller sees a mismatch and not an exception.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in reads its answers while the test writes them: each one is
// put in place whole.
void ScriptWhole(const e2e::LinksHarness& links, const std::string& name,
                 const std::string& answer) {
  const std::string dir = links.dir() + "/standin/answers/";
  // The draft lies in the answers directory itself, so the rename stays on one filesystem and
  // replaces the old answer in a single step. The draft has one fixed name, so two calls must not
  // run at once; Browse makes them from one thread.
  e2e::WriteText(dir + ".next", answer);
  fs::rename(dir + ".next", dir + name);
}

// by_name points into steps, so steps must not grow once the map is filled. Moving a run keeps the
// pointers good because the vector hands over its buffer; a copy would still point into the run it
// was copied from.
struct BrowserRun {
  std::vector<base::json::Value> steps;  // one per reported step
  std::map<std::string, const base::json::Value*> by_name;
  std::vector<publicshares::intake::Record> landed;  // when the page waited for acceptance
};

class LinksUploadBrowserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies may
    // use links_ without a null check.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
    // A browser that is not installed fails the test, unlike a run without root, which is skipped.
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
      ASSERT_EQ(::access(p, X_OK), 0) << p << " missing: scripts/setup installs it";
    }
    e2e::LinksSettings settings;
    settings.intake = true;
    // 1048576 bytes, well above the largest picked file, which has 200006, so size plays no part
    // in which rows get flagged.
    settings.max_upload_size = 1 << 20;
    base::Result<std::unique_ptr<e2e::LinksHarness>> h =
        e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
    ASSERT_TRUE(h) << h.error().text();
    links_ = std::move(*h);
    files_ = links_->dir() + "/picked";
    fs::create_directories(files_);
  }

  // Writes the file the browser will pick and remembers its bytes under the same name, which is
  // how ExpectLandedWhole later finds what a landed payload should hold. Names must differ within
  // a test: a repeated one overwrites both the file and the remembered bytes.
  std::string File(const std::string& name, const std::string& bytes) {
    e2e::WriteText(files_ + "/" + name, bytes);
    sources_[name] = bytes;
    return files_ + "/" + name;
  }

  // Runs the browser over `url`; once every row waits for acceptance, checks
  // the quarantine and answers each upload's status query as accepted.
  BrowserRun Browse(const std::string& kind, const std::string& url, const std::string& withdraw,
                    const std::vector<std::string>& files, std::vector<std::string> extra = {}) {
    // The kind gives a run its own browser profile and control directory, so a pending marker left
    // by one kind cannot be taken for another's.
    const std::string profile = links_->dir() + "/browser-" + kind;
    const std::string control = links_->dir() + "/control-" + kind;
    fs::create_directories(profile);
    fs::create_directories(control);
    fs::create_directories(TORVEX_TEST_OUTPUT_DIR);
    base::Command cmd;
    cmd.path = "/usr/bin/python3";
    // The script takes these by position: the picked files follow the name to withdraw, and the
    // extra options come after the files.
    cmd.args = {TORVEX_UPLOAD_BROWSER_SCRIPT,
                "/usr/bin/chromium",
                "/usr/bin/chromedriver",
                profile,
                TORVEX_TEST_OUTPUT_DIR,
                control,
                url,
                withdraw};
    cmd.args.insert(cmd.args.end(), files.begin(), files.end());
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + profile, "LANG=C.UTF-8"};
    e2e::Outcome outcome;
    // The command blocks until the browser ends, but the page can finish only after this thread
    // has scripted the acceptances, so it runs on a thread of its own. outcome belongs to that
    // thread until the join. No early return may come in between: destroying a thread that was not
    // joined ends the whole process.
    std::thread browser([&] { outcome = e2e::RunCommand(cmd, std::chrono::seconds(180)); });

    BrowserRun run;
    // The browser's own waits are bounded, so it ends, pending or not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // The script creates the pending file once the rows wait for acceptance. The steady clock
    // keeps the 150 seconds from shifting with the system time, and they end before the 180
    // seconds given to the command.
    while (!fs::exists(control + "/pending") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop ends on the marker or on the deadline, so the marker is looked up again to tell
    // which it was.
    if (fs::exists(control + "/pending")) {
      publicshares::intake::Store store;
      store.Root = links_->intake_root();
      base::Result<std::vector<publicshares::intake::Record>> ready = store.ListReady();
      EXPECT_TRUE(ready) << ready.error().text();
      // The records are taken while the page still waits, before an acceptance is scripted. If
      // listing fails, landed stays empty and the later comparison of names fails too.
      if (ready) run.landed = *ready;
      for (const publicshares::intake::Record& r : run.landed) {
        // The answer repeats the size and digest from the landed record. The path built here is
        // what the page must show in the end: raport.pdf becomes Wniesienia/raport.pdf.
        const publicshares::channel::UploadStatus accepted{
            r.UploadID, "accepted", "", "Wniesienia/" + r.OriginalName, r.Size, r.SHA256, 12};
        // The answer's name carries the upload id, so the uploads of one run get separate answers
        // although they share one query.
        ScriptWhole(*links_, "v1_upload_status@" + r.UploadID,
                    Json(200, base::json::EncodeCompact(accepted).value()));
      }
    } else {
      ADD_FAILURE() << "the page never waited for acceptance";
    }
    // Joined on both branches, and before the first read of outcome.
    browser.join();
    EXPECT_EQ(outcome.status, 0) << outcome.err << "\n" << links_->Log("links.log");
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
      base::json::Value v;
      // Decode returns an error that tests true on failure, hence the EXPECT_FALSE. The script
      // prints one JSON object per line on standard output.
      EXPECT_FALSE(base::json::Decode(line, v)) << line;
      run.steps.push_back(std::move(v));
    }
    // Runs after the last push_back, since a growing vector would move its elements and leave the
    // pointers dangling. When a step name is reported twice, the later one wins.
    for (const base::json::Value& step : run.steps) {
      run.by_name[step.find("step")->string()] = &step;
    }
    return run;
  }

  // Every landed upload holds the bytes of the file of its name.
  void ExpectLandedWhole(const BrowserRun& run, const std::vector<std::string>& names) {
    std::vector<std::string> landed;
    publicshares::intake::Store store;
    store.Root = links_->intake_root();
    for (const publicshares::intake::Record& r : run.landed) {
      landed.push_back(r.OriginalName);
      EXPECT_EQ(r.ChannelID, Channel(false).ChannelID);
      // The record keeps the hash of the invitation, so the expected value is hashed the same way.
      EXPECT_EQ(r.TokenSHA256, publicshares::gate::TokenHash(kInvitation));
      EXPECT_EQ(ReadText(store.PayloadPath(r.UploadID)), sources_[r.OriginalName])
          << r.OriginalName;
    }
    // The order of the listing is not relied on: the names are sorted bytewise, and callers must
    // pass theirs sorted too. Comparing whole vectors also catches a file that landed twice or not
    // at all.
    std::sort(landed.begin(), landed.end());
    EXPECT_EQ(landed, names);
  }

  std::unique_ptr<e2e::LinksHarness> links_;
  std::string files_;
  std::map<std::string, std::string> sources_;
};

// Takes one member from the rows in the order the page shows them, so comparing the result also
// pins the row order. The step must have rows, and each row must hold the member as a string.
std::vector<std::string> Column(const base::json::Value& step, const char* member) {
  std::vector<std::string> out;
  for (const base::json::Value& row : step.find("rows")->array()) {
    out.push_back(row.find(member)->string());
  }
  return out;
}

// The requests the page sent to the channel's address, by method.
std::vector<const base::json::Value*> Requests(const BrowserRun& run, const std::string& method) {
  // The pointers lead into run.steps, so the run must outlive the result. A run without the
  // requests step gives an empty list, which the callers' counts then report.
  std::vector<const base::json::Value*> out;
  const auto it = run.by_name.find("requests");
  if (it == run.by_name.end()) return out;
  for (const base::json::Value& r : it->second->find("requests")->array()) {
    if (r.find("method")->string() == method) out.push_back(&r);
  }
  return out;
}

// Whether the step found the confirm button enabled.
bool ConfirmEnabled(const base::json::Value& step) {
  const base::json::Value* flag = step.find("confirm_enabled");
  // The kind is checked first so that a value of another type is reported as such and not read as
  // a disabled button.
  EXPECT_EQ(flag->kind(), base::json::Kind::kBool);
  return flag->boolean();
}

void ExpectNoPolicyEntries(const BrowserRun& run) {
  for (const base::json::Value& step : run.steps) {
    // Steps that carry no csp member are passed over; where it is present, it must be an empty
    // array.
    if (const base::json::Value* csp = step.find("csp")) {
      EXPECT_TRUE(csp->array().empty()) << step.find("step")->string();
    }
  }
}

// Counts the uploads nginx saw answered with 202. The pattern has the closing quote right after
// the path, so it expects the log to show the address without its query. POSTs of the code step
// get another status and are not counted.
std::size_t AcceptedPosts(const std::string& access_log) {
  std::size_t n = 0;
  std::istringstream lines(access_log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"POST /acme/inbox\" 202 ") != std::string::npos) ++n;
  }
  return n;
}

TEST_F(LinksUploadBrowserE2E, FilesPickedWithdrawnSentAndAccepted) {
  // Scripted before the browser starts, because the page's first request already makes
  // torvex-links ask about the channel.
  links_->authority().Script("/v1/upload/inspect",
                             Json(200, base::json::EncodeCompact(Channel(false)).value()));
  // Makefile has no extension and is the row to be flagged; omyłka.txt is the one withdrawn by
  // name. The other three must reach the shelf, in this order on the page.
  const std::vector<std::string> picked = {
      File("raport.pdf", std::string(200000, 'r') + "koniec"),
      File("notatki.txt", "Zażółć gęślą jaźń\n"),
      File("zdjęcie.png", kPNG),
      File("Makefile", "all:\n"),
      File("omyłka.txt", "nie ten plik\n"),
  };
  const BrowserRun run = Browse(
      "files", links_->URL(std::string("/acme/inbox?invite=") + kInvitation), "omyłka.txt", picked);
  // Asserted before the lookups below, since at() throws for a step that was not reported.
  ASSERT_TRUE(run.by_name.count("upload-accepted")) << links_->Log("links.log");
  ExpectNoPolicyEntries(run);

  const base::json::Value& form = *run.by_name.at("upload-form");
  EXPECT_EQ(form.find("title")->string(), "Przesyłka — torvex");
  // Numbers are compared by their text, here and for the image width.
  EXPECT_EQ(form.find("scripts")->number(), "1");
  const base::json::Value& chosen = *run.by_name.at("upload-picked");
  EXPECT_EQ(Column(chosen, "path"),
            (std::vector<std::string>{"raport.pdf", "notatki.txt", "zdjęcie.png", "Makefile",
                                      "omyłka.txt"}));
  const std::string ok = "Gotowe do wysłania";
  EXPECT_EQ(Column(chosen, "label"), (std::vector<std::string>{ok, ok, ok, "Sprawdź wybór", ok}));
  EXPECT_EQ(Column(chosen, "detail")[3], "Nazwa pliku musi mieć rozszerzenie.");
  // Four of the five rows are ready, yet the one flagged row is enough to keep the button
  // disabled.
  EXPECT_FALSE(ConfirmEnabled(chosen));
  const base::json::Value& withdrawn = *run.by_name.at("upload-withdrawn");
  EXPECT_EQ(Column(withdrawn, "path"),
            (std::vector<std::string>{"raport.pdf", "notatki.txt", "zdjęcie.png", "Makefile"}));
  EXPECT_FALSE(ConfirmEnabled(withdrawn)) << "the flagged row blocks sending";
  // The rows went from five to four with the withdrawal and are three now that Makefile is gone
  // too, which is what enables the button.
  const base::json::Value& ready = *run.by_name.at("upload-ready");
  EXPECT_EQ(Column(ready, "path"),
            (std::vector<std::string>{"raport.pdf", "notatki.txt", "zdjęcie.png"}));
  EXPECT_TRUE(ConfirmEnabled(ready));
  // Previews from the file itself, admitted by the page's policy.
  EXPECT_EQ(run.by_name.at("upload-preview-png")->find("preview")->find("image_width")->number(),
            "3");
  EXPECT_EQ(run.by_name.at("upload-preview-txt")->find("preview")->find("text")->string(),
            "Zażółć gęślą jaźń\n");

  const base::json::Value& pending = *run.by_name.at("upload-pending");
  EXPECT_EQ(Column(pending, "label"), std::vector<std::string>(3, "Oczekuje na przyjęcie"));
  ExpectLandedWhole(run, {"notatki.txt", "raport.pdf", "zdjęcie.png"});

  const base::json::Value& accepted = *run.by_name.at("upload-accepted");
  EXPECT_EQ(Column(accepted, "label"), std::vector<std::string>(3, "Przyjęte na półkę"));
  EXPECT_EQ(Column(accepted, "detail"),
            (std::vector<std::string>{"Na półce: Wniesienia/raport.pdf",
                                      "Na półce: Wniesienia/notatki.txt",
                                      "Na półce: Wniesienia/zdjęcie.png"}));
  EXPECT_EQ(accepted.find("notice")->string(), "Wszystkie pliki zostały przyjęte na półkę.");

  // Each file its own POST asking for JSON; the status queries too.
  const std::vector<const base::json::Value*> posts = Requests(run, "POST");
  // Three files, three POSTs: a single request carrying them together would fail here.
  ASSERT_EQ(posts.size(), 3u);
  for (const base::json::Value* post : posts) {
    EXPECT_EQ(post->find("accept")->string(), "application/json");
    EXPECT_TRUE(post->find("content_type")->string().starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(post->find("url")->string().find("upload_status"), std::string::npos);
  }
  // The same count from the server's side: nginx logged a 202 for three uploads.
  EXPECT_EQ(AcceptedPosts(links_->Log("nginx/access.log")), 3u);
  std::size_t queries = 0;
  for (const base::json::Value* get : Requests(run, "GET")) {
    if (get->find("url")->string().find("upload_status=") == std::string::npos) continue;
    ++queries;
    EXPECT_EQ(get->find("accept")->string(), "application/json");
  }
  // How often the page asks depends on timing, so a lower bound is checked and not an exact
  // number.
  EXPECT_GE(queries, 2u);
}

TEST_F(LinksUploadBrowserE2E, ChannelWithCodeStepUploadsWithItsGrant) {
  links_->authority().Script("/v1/upload/inspect",
                             Json(200, base::json::EncodeCompact(Channel(true)).value()));
  links_->authority().Script("/v1/recipient/request", Json(200, "{\"status\":\"accepted\"}"));
  // The grant is bound to the hash of the invitation in the address. Its time lies 240 seconds
  // ahead, beyond the 180 seconds the browser command may take, so a slow run does not outlast it.
  const publicshares::recipientotp::Grant grant{
      publicshares::gate::TokenHash(kInvitation), kEpoch,
      base::Time::FromUnix(base::Clock::SystemNow().unix_seconds() + 240)};
  links_->authority().Script("/v1/recipient/verify",
                             Json(200, base::json::EncodeCompact(grant).value()));
  const std::vector<std::string> picked = {File("umowa.pdf", "%PDF-1.4 umowa\n")};
  // The dash fills the withdraw position, as this test withdraws nothing. The option after the
  // files hands the script the address and the code to type.
  const BrowserRun run =
      Browse("code", links_->URL(std::string("/acme/inbox?invite=") + kInvitation), "-", picked,
             {"--code", "kasia@example.org", "12345678"});
  ASSERT_TRUE(run.by_name.count("upload-code-accepted")) << links_->Log("links.log");
  ExpectNoPolicyEntries(run);
  EXPECT_NE(run.by_name.at("upload-code")
                ->find("text")
                ->string()
                .find("Wniesienie wymaga adresu e-mail z zaproszenia"),
            std::string::npos);
  EXPECT_NE(run.by_name.at("upload-code-sent")
                ->find("text")
                ->string()
                .find("Jeżeli zaproszenie jest aktywne, kod został wysłany."),
            std::string::npos);
  // After the code is verified the page's address keeps the invitation and gains the grant as g,
  // ahead of the file being sent.
  const std::string url = run.by_name.at("upload-code-form")->find("url")->string();
  EXPECT_NE(url.find(std::string("/acme/inbox?invite=") + kInvitation + "&g="), std::string::npos)
      << url;
  ExpectLandedWhole(run, {"umowa.pdf"});
  EXPECT_EQ(run.by_name.at("upload-code-accepted")->find("notice")->string(),
            "Wszystkie pliki zostały przyjęte na półkę.");
  EXPECT_EQ(Requests(run, "POST").size(), 3u);  // the code sent, the code verified, the file
  // Of the three POSTs, the file's alone is answered with 202.
  EXPECT_EQ(AcceptedPosts(links_->Log("nginx/access.log")), 1u);
}

}  // namespace
}  // namespace torvex
