/*
 * Drives the upload address end to end: requests go through Handler::ServeHTTP into a Recorder,
 * with a scripted backend in place of the authority and a real intake store in a temporary
 * directory. A test builds a Fixture, changes the backend's or handler's public fields, sends
 * requests with serve or post, then checks the answer, the calls the backend recorded and the
 * directories left in the quarantine. Each Fixture has its own directory and backend, so cases in
 * a loop do not affect one another.
 */
#include "public-shares/web/upload_entry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "base/files_testing.hpp"
#include "base/hash.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "internal/storagewatch/gate.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/web/page_testing.hpp"
#include "public-shares/web/recorder_testing.hpp"
#include "public-shares/web/upload_file_post.hpp"
#include "public-shares/web/upload_form_testing.hpp"
#include "public-shares/web/upload_form_script.hpp"
#include "public-shares/web/upload_grant.hpp"

namespace torvex::publicshares::web {
namespace {

namespace fs = std::filesystem;

// Signs the tests' own grants and is also the handler's VisitKey, so a grant made by
// Fixture::grant verifies in the handler.
const std::string kKey(32, 'k');
// This one and kOther are both recipients of the channel. Tests use "invite-c" for an invitation
// the channel does not know.
constexpr std::string_view kInvitation = "invite-a";
constexpr std::string_view kOther = "invite-b";
constexpr std::string_view kEpoch = "0b1e5f6a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kBoundary = "XyZzy";
constexpr std::string_view kUploadID = "aaaaaaaa-0000-4000-8000-0000000000a1";

// A projection that passes Validate and matches the address /acme/inbox. Recipients hold token
// hashes, not the invitations themselves. Tests break one field at a time from here.
channel::UploadProjection Channel() {
  channel::UploadProjection p;
  p.Schema = std::string(channel::kUploadProjectionSchema);
  p.ChannelID = "dddddddd-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = "inbox";
  p.State = "active";
  p.Recipients = {{gate::TokenHash(kInvitation)}, {gate::TokenHash(kOther)}};
  return p;
}

// No shares; one upload channel, asked again on every write check.
class UploadBackend final : public Backend {
 public:
  // Handed out by value on each InspectUpload, so a change made between two calls shows up in the
  // next answer.
  channel::UploadProjection upload = Channel();
  // Called with the number of the InspectUpload call, before it answers.
  std::function<void(int, UploadBackend&)> on_inspect;
  bool inspect_fails = false;
  // Fails until a test puts a grant here, so by default a code is wrong.
  base::Result<recipientotp::Grant> grant = base::Fail(base::Error::New("wrong code"));
  // Keyed by the id asked for, apart from the UploadID inside the value, so a test can file a
  // status that names a different upload.
  std::map<std::string, channel::UploadStatus> statuses;
  // Mutable, like the recorded requests below, because the Backend methods that update them are
  // const.
  mutable int inspects = 0;
  mutable std::vector<recipientotp::Request> sends;
  mutable std::vector<recipientotp::VerifyRequest> verifies;
  mutable std::vector<authority::UploadStatusRequest> status_requests;

  base::Result<authority::ObjectPermit> Check(const base::Context&,
                                              const authority::ObjectRequest&) const override {
    return base::Fail(base::Error::New("refused"));
  }
  base::Result<authority::Entry> Enter(const base::Context&, const std::string&,
                                       const std::string&) const override {
    return base::Fail(base::Error::New("no share"));
  }
  base::Result<authority::FetchedLeaf> Fetch(const base::Context&,
                                             const authority::ObjectRequest&) const override {
    return base::Fail(base::Error::New("refused"));
  }
  base::Result<channel::Projection> Inspect(const std::string&,
                                            const std::string&) const override {
    return base::Fail(base::Error::New("no share"));
  }
  base::Result<channel::UploadProjection> InspectUpload(const std::string& alias,
                                                        const std::string& slug) const override {
    ++inspects;
    // Runs before the fields are read, so a change made for call n already shapes answer n. The
    // const_cast is valid because the fixture creates the backend as a non-const object.
    if (on_inspect) on_inspect(inspects, const_cast<UploadBackend&>(*this));
    if (inspect_fails || alias != "acme" || slug != "inbox") {
      return base::Fail(base::Error::New("no channel"));
    }
    return upload;
  }
  base::Error RequestRecipientOTP(const base::Context&,
                                  const recipientotp::Request& request) const override {
    sends.push_back(request);
    // Fails for every address, so a test that still sees the ordinary code page proves that the
    // failure is not shown to the visitor.
    return base::Error::New("not the invitee");
  }
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context&, const recipientotp::VerifyRequest& request) const override {
    verifies.push_back(request);
    return grant;
  }
  base::Result<channel::Projection> InspectAt(const base::Context&, const std::string&,
                                              const std::string&, std::int64_t) const override {
    return base::Fail(base::Error::New("gone"));
  }
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context&, const authority::UploadStatusRequest& request) const override {
    // Recorded before the lookup, so a request for an unknown id is counted too.
    status_requests.push_back(request);
    const auto it = statuses.find(request.UploadID);
    if (it == statuses.end()) return base::Fail(base::Error::New("not found"));
    return it->second;
  }
};

std::string Part(std::string_view name, std::string_view value,
                 std::optional<std::string_view> filename = std::nullopt) {
  return formPart(kBoundary, name, value, filename);
}

std::string Form(const std::vector<std::string>& parts) {
  return formBody(kBoundary, parts);
}

bool Has(const Recorder& w, std::string_view text) {
  return w.body.find(text) != std::string::npos;
}
// Checks the page text besides the status, because the demo refusal is a 404 as well.
bool IsNotFound(const Recorder& w) { return w.status == 404 && Has(w, "Przestrzeń niedostępna"); }
bool IsForm(const Recorder& w) { return w.status == 200 && Has(w, "id=\"upload-form\""); }
bool IsCodePage(const Recorder& w) {
  return w.status == 200 && Has(w, "Wniesienie wymaga adresu e-mail");
}
// Compares the whole body, final line break included, and the hour given in Retry-After. Both a
// held write and a full channel must give exactly this answer.
bool IsUnavailable(const Recorder& w) {
  return w.status == 503 && w.sent.Get("Retry-After") == "3600" &&
         w.body == "Kanał chwilowo nie przyjmuje kolejnych plików. Spróbuj ponownie później.\n";
}

// One handler with its backend, store and clock. Time stands still unless a test moves it, so
// expiry limits can be checked to the second.
struct Fixture {
  base::Time clock = base::Time::FromUnix(1'800'000'000);
  std::shared_ptr<UploadBackend> backend = std::make_shared<UploadBackend>();
  std::string root;
  Handler h;

  Fixture() {
    char pattern[] = "/tmp/upload-entry-XXXXXX";
    // mkdtemp rewrites the X characters in place, which is why the pattern is a writable array and
    // not a string literal.
    root = ::mkdtemp(pattern);
    auto store = std::make_shared<intake::Store>();
    store->Root = root + "/intake";
    // Small on purpose of the size tests: store and handler both stop at 1024 bytes, so bigger
    // bodies need a raised limit first.
    store->MaxBytes = 1024;
    h.Intake = store;
    h.MaxUploadBytes = store->MaxBytes;
    h.Backend = backend;
    h.VisitKey = kKey;
    // Captures this, so a copied or moved Fixture would leave the handler reading the clock of the
    // old object.
    h.Now = [this] { return clock; };
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }

  void otp() { backend->upload.RequireOTP = true; }

  Recorder serve(std::string method, const std::string& target, std::string content_type = "",
                 std::string body = "", std::string accept = "") {
    Recorder w;
    base::HTTPRequest r = testRequest(std::move(method), target);
    // A body is attached only together with a content type; one given without a type is dropped.
    // Likewise an empty accept leaves the header out instead of sending it empty.
    if (!content_type.empty()) setBody(r, std::move(content_type), std::move(body));
    if (!accept.empty()) r.header.Set("Accept", std::move(accept));
    h.ServeHTTP(w, r);
    return w;
  }
  Recorder post(const std::string& target, const std::vector<std::string>& parts,
                std::string accept = "application/json") {
    return serve("POST", target, "multipart/form-data; boundary=" + std::string(kBoundary),
                 Form(parts), std::move(accept));
  }

  // Signs the same claims uploadOTPPost does, which lets tests skip the code step. The lifetime
  // counts from the fixture's clock: 300 is a usable grant, and 0 expires at the present second
  // and is refused.
  std::string grant(std::string_view invitation = kInvitation, std::int64_t lifetime = 300) const {
    const uploadGrant claims{1, "upload", backend->upload.ChannelID,
                             uploadSubject(invitation, kEpoch), clock.unix_seconds() + lifetime};
    return *signUploadGrant(kKey, claims);
  }

  // The upload directories in the quarantine.
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec given, an intake directory that does not exist yet counts as having no uploads.
    // Names with a leading dot are passed over, so they do not count as kept uploads.
    for (const auto& e : fs::directory_iterator(root + "/intake", ec)) {
      if (e.is_directory() && e.path().filename().string()[0] != '.') {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }
};

std::string Address(std::string_view invitation = kInvitation) {
  return "/acme/inbox?invite=" + base::QueryEscape(invitation);
}

std::string Hex(const base::Sha256Digest& d) {
  // HexEncode takes text, so the digest's bytes are viewed as characters without copying them.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Ties the inline script and style to the policy header. The hashes are computed over the exact
// text between the tags, since a browser hashes those same bytes and blocks the element if a
// single one differs.
TEST(UploadEntryTest, FormCarriesItsScriptByHashAndTheLimit) {
  Fixture f;
  Recorder w = f.serve("GET", Address());
  ASSERT_TRUE(IsForm(w)) << w.status << w.body;
  const std::string script = Between(w.body, "<script>", "</script>");
  EXPECT_EQ(script, uploadFormScript());
  const std::string policy = w.sent.Get("Content-Security-Policy");
  EXPECT_NE(policy.find("; script-src 'sha256-" + OpenSSLHash(script) + "'"), std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'sha256-" + OpenSSLHash(Between(w.body, "<style>", "</style>"))),
            std::string::npos);
  EXPECT_TRUE(Has(w, "data-max-bytes=\"1024\""));
  EXPECT_TRUE(Has(w, "enctype=\"multipart/form-data\""));
  // This channel asks for no code, so the form has no grant to carry.
  // CodeChannelNeedsAGrantEverywhere checks the opposite.
  EXPECT_FALSE(Has(w, "name=\"g\""));
  for (std::string_view id : {"upload-form", "upload-label", "upload-drop", "upload-file",
                              "upload-name", "upload-folder-label", "upload-folder",
                              "upload-review", "upload-summary", "upload-list", "upload-confirm",
                              "upload-notice", "upload-preview", "upload-preview-close",
                              "upload-preview-name", "upload-preview-body"}) {
    EXPECT_TRUE(Has(w, "id=\"" + std::string(id) + "\"")) << id;
  }
  EXPECT_TRUE(Has(w, "prefers-reduced-motion:reduce){.spinner{animation:none}"));
  EXPECT_TRUE(Has(w, "Bezpieczne przyjęcie Torvex"));
}

// Starts each case from a fixture that would serve the form and breaks one thing, so the refusal
// can be laid to that thing alone.
TEST(UploadEntryTest, PageRefusals) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string target;
  };
  // An empty setup means the address itself is at fault. The later cases keep a good address and
  // spoil the handler or the backend's answer.
  const std::vector<Case> cases = {
      {"no invitation", {}, "/acme/inbox"},
      {"unknown invitation", {}, Address("invite-c")},
      {"no intake", [](Fixture& f) { f.h.Intake.reset(); }, Address()},
      {"no channel", [](Fixture& f) { f.backend->inspect_fails = true; }, Address()},
      {"projection fails its check",
       [](Fixture& f) { f.backend->upload.State = "retired"; }, Address()},
      {"other alias in the answer", [](Fixture& f) { f.backend->upload.Alias = "acme2"; },
       Address()},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.setup) c.setup(f);
    EXPECT_TRUE(IsNotFound(f.serve("GET", c.target))) << c.name;
  }
  Fixture f;
  // The token parameter stands in when invite is absent, through invitationOf.
  EXPECT_TRUE(IsForm(f.serve("GET", "/acme/inbox?token=" + std::string(kInvitation))));
  EXPECT_TRUE(IsNotFound(f.serve("PUT", Address())));
  EXPECT_TRUE(IsNotFound(f.serve("POST", Address(), "text/plain", "x")));
  // The body is properly delimited, but the header names no boundary, so it is refused before any
  // part is looked at. The next two try an empty boundary and a parameter with no value.
  EXPECT_TRUE(IsNotFound(f.serve("POST", Address(), "multipart/form-data", Form({}))));
  EXPECT_TRUE(IsNotFound(f.serve("POST", Address(), "multipart/form-data; boundary=\"\"", "")));
  EXPECT_TRUE(IsNotFound(f.serve("POST", Address(), "multipart/form-data; boundary", "")));
  // Without require_otp there is no code step.
  EXPECT_TRUE(IsNotFound(
      f.serve("POST", Address(), "application/x-www-form-urlencoded", "action=send")));
}

// Follows one file from the request to the disk: the receipt, the payload and the stored record
// must agree. The upload id is not known beforehand, so it is read from the directory name and
// then expected in the receipt.
TEST(UploadEntryTest, AcceptedFileLandsWithAJSONReceipt) {
  Fixture f;
  const std::string data = "hello, quarantine\n";
  Recorder w = f.post(Address(), {Part("relative_path", "docs/a.txt"), Part("file", data, "a.txt")});
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store");
  ASSERT_EQ(f.uploads().size(), 1u);
  const std::string id = f.uploads()[0];
  // The whole text is compared, so field order and the final line break count. Size 18 is the 17
  // visible characters and spaces of the data plus its line break.
  EXPECT_EQ(w.body, R"({"upload_id":")" + id + R"(","state":"pending","size":18,"sha256":")" +
                        Hex(base::Sha256(data)) + "\"}\n");
  EXPECT_EQ(base::testing::ReadText(f.root + "/intake/" + id + "/payload"), data);
  base::Result<intake::Record> record =
      intake::ParseRecord(base::testing::ReadText(f.root + "/intake/" + id + "/meta.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ChannelID, f.backend->upload.ChannelID);
  EXPECT_EQ(record->Alias, "acme");
  EXPECT_EQ(record->TokenSHA256, gate::TokenHash(kInvitation));
  // The file name and the relative path are kept as two separate fields; the folder part does not
  // end up in the name.
  EXPECT_EQ(record->OriginalName, "a.txt");
  EXPECT_EQ(record->RelativePath, "docs/a.txt");
  // Before the copy, during it and before READY: the channel asked again.
  EXPECT_GE(f.backend->inspects, 4);
}

// Only the exact value "application/json" gets JSON. A list that merely contains it gets the page,
// as does a request with no Accept header.
TEST(UploadEntryTest, HTMLReceiptUnlessAcceptIsExactlyJSON) {
  for (std::string accept : {"", "application/json, text/plain", "text/html"}) {
    Fixture f;
    Recorder w = f.post(Address(), {Part("file", "abc", "<b>.txt")}, accept);
    ASSERT_EQ(w.status, 202) << accept;
    EXPECT_TRUE(Has(w, "Plik został przyjęty do sprawdzenia. Oczekuje na zapis na półce."));
    // The file name is chosen by the uploader, so it must come out escaped: "<b>.txt" appears as
    // text, not as a tag.
    EXPECT_TRUE(Has(w, "<li>&lt;b&gt;.txt — oczekuje na przyjęcie</li>"));
    // The receipt has no script, so its policy must not name a script source either.
    EXPECT_FALSE(Has(w, "<script"));
    const std::string policy = w.sent.Get("Content-Security-Policy");
    EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
    EXPECT_NE(policy.find("img-src data: blob:; connect-src 'self'"), std::string::npos);
  }
}

// The limit is inclusive: 1024 bytes are taken, 1025 refused. The count stays at one after both
// refusals, so neither the oversized nor the empty file leaves a directory.
TEST(UploadEntryTest, SizeLimitAndEmptyFile) {
  Fixture f;
  EXPECT_EQ(f.post(Address(), {Part("file", std::string(1024, 'x'), "full.bin")}).status, 202);
  EXPECT_EQ(f.uploads().size(), 1u);
  EXPECT_TRUE(IsNotFound(f.post(Address(), {Part("file", std::string(1025, 'x'), "over.bin")})));
  EXPECT_TRUE(IsNotFound(f.post(Address(), {Part("file", "", "empty.bin")})));
  EXPECT_EQ(f.uploads().size(), 1u);
}

// Walks through which limit applies: the handler's 1024 first, then the store's 1024 when the
// handler has 0, then the default when both have 0, and last the handler's 10 while the store has
// none.
TEST(UploadEntryTest, EffectiveLimit) {
  Fixture f;
  EXPECT_EQ(effectiveUploadLimit(f.h), 1024);
  f.h.MaxUploadBytes = 0;
  EXPECT_EQ(effectiveUploadLimit(f.h), 1024);
  // Works on a copy of the store, which keeps the same Root, so files still land in the fixture's
  // directory.
  auto store = std::make_shared<intake::Store>(*f.h.Intake);
  store->MaxBytes = 0;
  f.h.Intake = store;
  EXPECT_EQ(effectiveUploadLimit(f.h), kDefaultUploadLimit);
  f.h.MaxUploadBytes = 10;
  EXPECT_EQ(effectiveUploadLimit(f.h), 10);
  // A store without its own limit takes the handler's for the request.
  EXPECT_TRUE(IsNotFound(f.post(Address(), {Part("file", std::string(11, 'x'), "a.bin")})));
  EXPECT_EQ(f.post(Address(), {Part("file", std::string(10, 'x'), "a.bin")}).status, 202);
  // The whole body may exceed the file limit by the framing allowance only.
  f.h.MaxUploadBytes = 0;
  // With both limits at 0 the default file limit applies, so a padding part one byte above the
  // framing allowance still fits in the body.
  Recorder w = f.post(Address(), {Part("pad", std::string(kUploadFraming + 1, 'p')),
                                  Part("file", "abc", "b.bin")});
  EXPECT_EQ(w.status, 202);
  f.h.MaxUploadBytes = 10;
  // At a limit of 10 the body may hold kUploadFraming + 10 bytes. The padding alone is one byte
  // more, so the request fails although the file itself has only 3 bytes.
  w = f.post(Address(), {Part("pad", std::string(kUploadFraming + 11, 'p')),
                         Part("file", "abc", "b.bin")});
  EXPECT_TRUE(IsNotFound(w));
}

// Covers which parts may come, how often and in what order. Parts are handled as they arrive, so a
// fault found after the file refuses the request but does not take back the file already stored.
TEST(UploadEntryTest, FormFieldRules) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    int status;
    std::size_t left = 0;  // uploads kept after a refusal: a file before it stays
  };
  // An empty relative path counts as not given, so a later one is still accepted, while two
  // non-empty ones are refused. The padded invitation in the last case is trimmed before it is
  // compared.
  const std::vector<Case> cases = {
      {"relative path twice",
       {Part("relative_path", "a/x.txt"), Part("relative_path", "b/x.txt"),
        Part("file", "1", "x.txt")},
       404},
      {"empty then a relative path",
       {Part("relative_path", ""), Part("relative_path", "b/x.txt"), Part("file", "1", "x.txt")},
       202},
      {"relative path after the file",
       {Part("file", "1", "x.txt"), Part("relative_path", "a/x.txt")}, 404, 1},
      {"relative path of 4097 bytes",
       {Part("relative_path", std::string(4097, 'a')), Part("file", "1", "x.txt")}, 404},
      {"second file", {Part("file", "1", "x.txt"), Part("file", "2", "y.txt")}, 404, 1},
      {"no file", {Part("relative_path", "x.txt")}, 404},
      {"other parts passed over",
       {Part("note", std::string(20000, 'n')), Part("file", "1", "x.txt")}, 202},
      {"file name with a separator", {Part("file", "1", "a/x.txt")}, 404},
      {"file name dot dot", {Part("file", "1", "..")}, 404},
      {"invitation from the form", {Part("invite", "  invite-b  "), Part("file", "1", "x.txt")},
       202},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The case is picked out by its name, so renaming it in the table would send it to the address
    // that already carries an invitation, and the form field would no longer be tested.
    const std::string target = c.name == "invitation from the form" ? "/acme/inbox" : Address();
    Recorder w = f.post(target, c.parts);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    // What is left behind is compared only for refusals; left has no meaning in an accepted case.
    if (c.status == 404) {
      EXPECT_EQ(f.uploads().size(), c.left) << c.name;
    }
  }
  // The query's invitation is never replaced by the form's.
  Fixture f;
  // A valid query invitation wins over an unknown one in the form. The next check turns it round:
  // the good one in the form does not rescue the bad one in the query.
  EXPECT_EQ(f.post(Address(), {Part("invite", "invite-c"), Part("file", "1", "x.txt")}).status,
            202);
  EXPECT_TRUE(
      IsNotFound(f.post(Address("invite-c"), {Part("invite", "invite-a"), Part("file", "1", "x.txt")})));
}

// Three ways a body can break off: no delimiter at all, a whole file part without the closing
// delimiter, and headers that end before the content. The second has every byte of the file and
// still must leave no upload.
TEST(UploadEntryTest, MalformedBodies) {
  Fixture f;
  for (std::string body : {std::string("garbage"),
                           Part("file", "1", "x.txt"),  // no closing delimiter
                           "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; "
                           "name=\"file\"; filename=\"x.txt\"\r\n"}) {
    EXPECT_TRUE(IsNotFound(f.serve("POST", Address(),
                                   "multipart/form-data; boundary=" + std::string(kBoundary), body,
                                   "application/json")));
  }
  EXPECT_TRUE(f.uploads().empty());
}

// Changes the channel while a file is being copied. A held write or a silent authority is taken as
// passing and answers 503; a lost invitation, another channel or a bad projection ends in the
// not-found page. Either way no upload is left.
TEST(UploadEntryTest, WriteCheckDuringTheCopy) {
  // Large enough for the write check to be asked again before the copy ends; a tiny file might be
  // finished first.
  const std::string big(200000, 'b');
  struct Case {
    std::string name;
    std::function<void(int, UploadBackend&)> change;
    bool unavailable;
  };
  // The third question comes while the copy runs.
  const std::vector<Case> cases = {
      {"write blocked", [](int n, UploadBackend& b) { b.upload.WriteBlocked = n >= 3; }, true},
      {"no answer", [](int n, UploadBackend& b) { b.inspect_fails = n >= 3; }, true},
      {"invitation revoked",
       [](int n, UploadBackend& b) {
         if (n >= 3) b.upload.Recipients = {{gate::TokenHash(kOther)}};
       },
       false},
      {"another channel",
       [](int n, UploadBackend& b) {
         if (n >= 3) b.upload.ChannelID = "dddddddd-0000-4000-8000-000000000002";
       },
       false},
      {"projection fails its check",
       [](int n, UploadBackend& b) {
         if (n >= 3) b.upload.State = "retired";
       },
       false},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto store = std::make_shared<intake::Store>(*f.h.Intake);
    // Raised to 1048576 bytes, since the fixture's 1024 would refuse the 200000-byte file for its
    // size before the change could matter. The handler's limit is raised with it.
    store->MaxBytes = 1 << 20;
    f.h.Intake = store;
    f.h.MaxUploadBytes = store->MaxBytes;
    f.backend->on_inspect = c.change;
    Recorder w = f.post(Address(), {Part("file", big, "big.bin")});
    if (c.unavailable) {
      EXPECT_TRUE(IsUnavailable(w)) << c.name << w.status;
    } else {
      EXPECT_TRUE(IsNotFound(w)) << c.name << w.status;
    }
    EXPECT_TRUE(f.uploads().empty()) << c.name;
  }
  Fixture f;
  // Asks the check directly. It returns an error, so false means the write may go on, and a
  // blocked channel gives the storage watch's own held error.
  EXPECT_FALSE(uploadWriteCheck(f.h, Channel(), "invite-a"));
  f.backend->upload.WriteBlocked = true;
  EXPECT_TRUE(uploadWriteCheck(f.h, Channel(), "invite-a").is(storagewatch::ErrWriteHeld));
}

// The second file is sound, yet the channel already holds its one upload. The answer is the same
// 503 a held write gives, and the first upload stays.
TEST(UploadEntryTest, ChannelBudgetGivesTheCapacityAnswer) {
  Fixture f;
  auto store = std::make_shared<intake::Store>(*f.h.Intake);
  store->MaxUploadsPerChannel = 1;
  f.h.Intake = store;
  EXPECT_EQ(f.post(Address(), {Part("file", "1", "x.txt")}).status, 202);
  EXPECT_TRUE(IsUnavailable(f.post(Address(), {Part("file", "2", "y.txt")})));
  EXPECT_EQ(f.uploads().size(), 1u);
}

// On a channel with codes the grant is needed for the form and for the file alike, but its absence
// shows differently: the form falls back to the code page, the file POST is refused.
TEST(UploadEntryTest, CodeChannelNeedsAGrantEverywhere) {
  Fixture f;
  f.otp();
  EXPECT_TRUE(IsCodePage(f.serve("GET", Address())));
  EXPECT_TRUE(IsCodePage(f.serve("GET", Address() + "&g=nonsense")));
  // A good grant without an invitation is no use; uploadGet refuses before it looks at the grant.
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/inbox?g=" + f.grant())));

  const std::string g = f.grant();
  Recorder form = f.serve("GET", Address() + "&g=" + base::QueryEscape(g));
  ASSERT_TRUE(IsForm(form));
  // The form repeats the grant in a hidden field. The POST below still needs it in the address.
  EXPECT_TRUE(Has(form, "<input type=\"hidden\" name=\"g\" value=\"" + g + "\">"));

  // The query's grant is checked before any part is read.
  EXPECT_TRUE(IsNotFound(f.post(Address(), {Part("g", g), Part("file", "1", "x.txt")})));
  // The grant is sound but made out to the other invitation, so holding some recipient's grant
  // does not open this one's uploads.
  EXPECT_TRUE(IsNotFound(f.post(Address() + "&g=" + f.grant(kOther), {Part("file", "1", "x.txt")})));
  EXPECT_EQ(f.post(Address() + "&g=" + g, {Part("file", "1", "x.txt")}).status, 202);
  // Expired by the time the file comes.
  EXPECT_TRUE(IsNotFound(f.post(Address() + "&g=" + f.grant(kInvitation, 0),
                                {Part("file", "1", "x.txt")})));
  // Of the four posts only the one with the matching, unexpired grant left an upload.
  EXPECT_EQ(f.uploads().size(), 1u);

  // A grant on a channel without codes is ignored.
  Fixture open;
  EXPECT_EQ(open.post(Address() + "&g=junk", {Part("file", "1", "x.txt")}).status, 202);
}

// Goes through the code step in order: sending a code, a wrong code, grants the handler must turn
// down itself, and a good code whose redirect opens the form.
TEST(UploadEntryTest, CodeStep) {
  Fixture f;
  f.otp();
  const std::string form = "application/x-www-form-urlencoded";
  // In this encoding "+" is a space and "%40" is "@", so the field decodes to the address with a
  // space on each side. The page and the backend must both get it trimmed.
  Recorder sent = f.serve("POST", Address(), form, "action=send&email=+ann%40example.org+");
  ASSERT_TRUE(IsCodePage(sent) || (sent.status == 200 && Has(sent, "name=\"code\"")));
  // The backend reported a failure for this request, and the page still gives its conditional
  // wording.
  EXPECT_TRUE(Has(sent, "Jeżeli zaproszenie jest aktywne, kod został wysłany."));
  EXPECT_TRUE(Has(sent, "name=\"email\" value=\"ann@example.org\""));
  ASSERT_EQ(f.backend->sends.size(), 1u);
  EXPECT_EQ(f.backend->sends[0].Email, "ann@example.org");
  EXPECT_EQ(f.backend->sends[0].Invitation, kInvitation);
  EXPECT_EQ(f.backend->sends[0].Slug, "inbox");

  Recorder wrong = f.serve("POST", Address(), form, "action=verify&email=ann%40example.org&code=1");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(Has(wrong, "Kod jest nieprawidłowy lub wygasł."));

  // Grants the recipient step would not take.
  const base::Time now = f.clock;
  // Each row spoils one thing in a grant the backend calls good: it runs 301 seconds, one more
  // than the 300 accepted below; it expires right now; it has no epoch; or it belongs to the other
  // invitation.
  for (auto [expires, epoch, hash] :
       {std::tuple{now.add(std::chrono::seconds(301)), std::string(kEpoch),
                   gate::TokenHash(kInvitation)},
        std::tuple{now, std::string(kEpoch), gate::TokenHash(kInvitation)},
        std::tuple{now.add(std::chrono::seconds(60)), std::string(), gate::TokenHash(kInvitation)},
        std::tuple{now.add(std::chrono::seconds(60)), std::string(kEpoch), gate::TokenHash(kOther)}}) {
    f.backend->grant = recipientotp::Grant{hash, epoch, expires};
    EXPECT_TRUE(Has(f.serve("POST", Address(), form, "action=verify&code=12345678"),
                    "Kod jest nieprawidłowy lub wygasł."));
  }

  // Exactly 300 seconds ahead is still accepted, which with the 301 above fixes the limit.
  f.backend->grant =
      recipientotp::Grant{gate::TokenHash(kInvitation), std::string(kEpoch), now.add(std::chrono::seconds(300))};
  Recorder ok = f.serve("POST", Address(), form, "action=verify&email=ann%40example.org&code=12345678");
  ASSERT_EQ(ok.status, 303);
  EXPECT_EQ(f.backend->verifies.back().Code, "12345678");
  EXPECT_EQ(f.backend->verifies.back().Email, "ann@example.org");
  const std::string location = ok.sent.Get("Location");
  // Invitation first, then the grant; the token's text varies, so only the start of the address is
  // compared.
  const std::string prefix = "/acme/inbox?invite=invite-a&g=";
  ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
  auto query = base::ParseQuery(location.substr(location.find('?') + 1));
  ASSERT_TRUE(query && query->contains("g"));
  // The verification returns an error, so false means the grant holds for this invitation and
  // channel.
  EXPECT_FALSE(verifyUploadGrant(kKey, query->at("g").front(), kInvitation, f.backend->upload, now));
  // Follows the redirect as a browser would and reaches the form without another code.
  EXPECT_TRUE(IsForm(f.serve("GET", location)));

  EXPECT_TRUE(IsNotFound(f.serve("POST", Address(), form, "action=other")));
  EXPECT_TRUE(IsNotFound(f.serve("POST", "/acme/inbox", form, "action=send")));
  // One byte more than kMaxStepForm, so the body cannot be read in full.
  EXPECT_TRUE(IsNotFound(f.serve("POST", Address(), form, std::string(8193, 'a'))));
}

// Asks for the status of an upload and then spoils the id, the invitation, the backend's answer
// and the grant in turn, putting the good status back between steps.
TEST(UploadEntryTest, StatusQuery) {
  Fixture f;
  // Its state is "accepted", whatever the variable's name says. The empty third field is left out
  // of the JSON expected below.
  const channel::UploadStatus pending{std::string(kUploadID), "accepted", "", "inbox/a.txt", 3,
                                      std::string(64, 'a'), 5};
  f.backend->statuses[std::string(kUploadID)] = pending;
  const std::string target = Address() + "&upload_status=" + std::string(kUploadID);
  Recorder w = f.serve("GET", target);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, R"({"upload_id":")" + std::string(kUploadID) +
                        R"(","state":"accepted","repo_path":"inbox/a.txt","size":3,"sha256":")" +
                        std::string(64, 'a') + "\",\"revision\":5}\n");
  ASSERT_EQ(f.backend->status_requests.size(), 1u);
  EXPECT_EQ(f.backend->status_requests[0].Invitation, kInvitation);
  EXPECT_EQ(f.backend->status_requests[0].Alias, "acme");

  // The authority answers only for the invitation's own uploads.
  EXPECT_TRUE(IsNotFound(f.serve("GET", Address() + "&upload_status=" +
                                            "aaaaaaaa-0000-4000-8000-0000000000b2")));
  // The id is right, but an invitation the channel does not list is stopped by uploadAuthorized
  // before the backend is asked.
  EXPECT_TRUE(IsNotFound(f.serve("GET", Address("invite-c") + "&upload_status=" +
                                            std::string(kUploadID))));
  // The entry is still found under the id asked for, but the status names another upload, so
  // uploadStatus drops it.
  f.backend->statuses[std::string(kUploadID)].UploadID = "aaaaaaaa-0000-4000-8000-0000000000b2";
  EXPECT_TRUE(IsNotFound(f.serve("GET", target)));
  f.backend->statuses[std::string(kUploadID)] = pending;
  // An accepted upload must say where it was put; without a path the status fails its own validity
  // check.
  f.backend->statuses[std::string(kUploadID)].RepoPath = "";
  EXPECT_TRUE(IsNotFound(f.serve("GET", target)));

  f.backend->statuses[std::string(kUploadID)] = pending;
  // From here the invitation alone is not enough. The status stays hidden without a grant and with
  // the other invitation's grant, and is shown with the right one.
  f.otp();
  EXPECT_TRUE(IsNotFound(f.serve("GET", target)));
  EXPECT_EQ(f.serve("GET", target + "&g=" + f.grant()).status, 200);
  EXPECT_TRUE(IsNotFound(f.serve("GET", target + "&g=" + f.grant(kOther))));
}

// A demo server turns away the file with its own page, also a 404, before the store is reached.
// The form can still be opened, so visitors can look at it.
TEST(UploadEntryTest, DemoRefusesFilesOnly) {
  Fixture f;
  f.h.Demo = true;
  Recorder w = f.post(Address(), {Part("file", "1", "x.txt")});
  EXPECT_EQ(w.status, 404);
  EXPECT_TRUE(Has(w, "To jest serwer demonstracyjny"));
  EXPECT_TRUE(f.uploads().empty());
  EXPECT_TRUE(IsForm(f.serve("GET", Address())));
}

}  // namespace
}  // namespace torvex::publicshares::web
