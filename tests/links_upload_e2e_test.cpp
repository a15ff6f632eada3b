// Invited people sending files through an upload channel address: curl
// through Debian's nginx (request buffering off) into the built
// torvex-links as _torvex-links, which writes the quarantine below the
// fixture; the stand-in authority answers the channel, the codes and the
// status.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "public-shares/channel/accepted.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/intake/record.hpp"
#include "public-shares/recipientotp/service.hpp"
#include "public-shares/web/upload_form_testing.hpp"
#include "tests/harness/authority_seed.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/upload_channel_fixture.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using publicshares::channel::UploadProjection;

// The limit the service is started with, the value the page must announce, and the payload size
// used at the boundary: 4096 bytes land, 4097 are refused.
constexpr std::int64_t kMaxBytes = 4096;
constexpr const char* kInvitation = e2e::kUploadInvitation;
// A second recipient of the same channel, added in Channel. It shows that a status query or a
// grant belongs to one invitation and not to the channel as a whole.
constexpr const char* kOther = "zaproszenie-2";
// The parts, the closing of the form and the Content-Type header must use the same boundary, and
// the text must not occur in the data sent.
constexpr const char* kBoundary = "torvexBoundary42";
// Looked for in the body along with the status, so that a 404 without the service's own page does
// not pass for a refusal.
constexpr const char* kNotFoundText = "Przestrzeń niedostępna :(";
constexpr const char* kEpoch = "0b1e5f6a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";

std::string Json(int status, const std::string& body) {
  return e2e::StandInAuthority::JSON(status, body);
}

// Lists kOther beside the fixture's own recipients. Recipients are given by token hash, so the
// invitation itself is not part of the projection.
UploadProjection Channel(bool require_otp = false) {
  UploadProjection p = e2e::UploadChannel();
  p.RequireOTP = require_otp;
  p.Recipients.push_back({publicshares::gate::TokenHash(kOther)});
  return p;
}

// Gives the digest in the form the receipt's sha256 field uses, so the two can be compared as
// text.
std::string Hex(std::string_view bytes) {
  const base::Sha256Digest d = base::Sha256(bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Without a filename this makes a plain form field, with one a file part. NameCases passes a
// backslash already escaped, because the name is meant to travel as written.
std::string Part(std::string_view name, std::string_view value,
                 std::optional<std::string_view> filename = std::nullopt) {
  return publicshares::web::formPart(kBoundary, name, value, filename);
}

std::string Form(const std::vector<std::string>& parts) {
  return publicshares::web::formBody(kBoundary, parts);
}

// The invitation is query-escaped, so a token with reserved characters still arrives whole.
std::string Address(const std::string& invitation = kInvitation) {
  return "/acme/inbox?invite=" + base::QueryEscape(invitation);
}

class LinksUploadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
    e2e::LinksSettings settings;
    settings.intake = true;
    settings.max_upload_size = kMaxBytes;
    base::Result<std::unique_ptr<e2e::LinksHarness>> h =
        e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
    ASSERT_TRUE(h) << h.error().text();
    links_ = std::move(*h);
    // The default is a channel without the code step. It needs links_ in place; a test that wants
    // another channel calls Serve again before its first request.
    Serve(Channel());
  }

  void Serve(const UploadProjection& p) const {
    links_->authority().Script("/v1/upload/inspect",
                               Json(200, base::json::EncodeCompact(p).value()));
  }

  // `body` as sent, with the form's Content-Type unless `content_type` says.
  e2e::CurlReply Send(const std::string& path, const std::string& body,
                      std::vector<std::string> args = {"-H", "Accept: application/json"},
                      std::string content_type = "") const {
    // An empty argument stands for the default, which names the boundary that Part and Form use.
    // The refusal cases pass their own type to break that match.
    if (content_type.empty()) content_type = "multipart/form-data; boundary=" + std::string(kBoundary);
    // The body goes through a file because a command-line argument cannot hold NUL bytes. The
    // counter gives successive requests different file names.
    const std::string file = links_->dir() + "/body-" + std::to_string(++sent_);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl opens it.
    std::ofstream(file, std::ios::binary) << body;
    // With --data-binary curl sends a POST and leaves line ends as they are, which a multipart
    // body depends on; plain --data would strip them when reading from a file.
    args.insert(args.end(), {"-H", "Content-Type: " + content_type, "--data-binary", "@" + file});
    e2e::CurlReply r = e2e::Curl(links_->URL(path), args);
    fs::remove(file);
    return r;
  }
  e2e::CurlReply Upload(const std::vector<std::string>& parts,
                        const std::string& path = Address(),
                        std::vector<std::string> args = {"-H", "Accept: application/json"}) const {
    return Send(path, Form(parts), std::move(args));
  }

  // Lists the upload ids in the quarantine: directories whose names do not start with a dot. The
  // order is whatever the filesystem gives, so tests index the result only where a single upload
  // is expected.
  std::vector<std::string> Uploads() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(links_->intake_root())) {
      const std::string name = e.path().filename().string();
      if (name[0] != '.' && e.is_directory()) out.push_back(name);
    }
    return out;
  }

  // A file that is not there reads as an empty string, which then fails the caller's comparison or
  // the parsing of the record.
  std::string Read(const std::string& id, const std::string& name) const {
    std::ifstream in(links_->intake_root() + "/" + id + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  publicshares::intake::Record RecordOf(const std::string& id) const {
    base::Result<publicshares::intake::Record> r =
        publicshares::intake::ParseRecord(Read(id, "meta.json"));
    EXPECT_TRUE(r) << id;
    // ASSERT macros cannot be used in a function that returns a value, so a record that does not
    // parse is reported above and replaced by an empty one, and the caller's checks go on without
    // a crash.
    return r ? *r : publicshares::intake::Record{};
  }

  static bool NotFound(const e2e::CurlReply& r) {
    return r.status == 404 && r.body.find(kNotFoundText) != std::string::npos;
  }

  std::unique_ptr<e2e::LinksHarness> links_;
  // Mutable because Send is const but has to number its body files.
  mutable int sent_ = 0;
};

TEST_F(LinksUploadE2E, ExactlyTheLimitLandsAndOneMoreLeavesNothing) {
  std::string data(kMaxBytes, 'x');
  // Since 7 and 256 share no factor, the values run through all 256 bytes before repeating: index
  // 37 gives 259, stored as 3. The 4096 bytes hold 16 such rounds, so NUL, CR and LF are covered
  // and a text conversion on the way would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The relative path stands before the file; the other order is refused, as
  // FormAndRequestRefusals shows.
  const e2e::CurlReply r = Upload({Part("relative_path", "raporty/q1.bin"),
                                   Part("file", data, "q1.bin")});
  ASSERT_EQ(r.status, 202) << r.body << links_->Log("links.log");
  EXPECT_EQ(r.reason, "Accepted");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // Asserted before the first element is taken.
  ASSERT_EQ(Uploads().size(), 1u);
  const std::string id = Uploads()[0];
  // The receipt is compared as a whole, so member order, the lack of spaces and the final newline
  // are part of what is checked.
  EXPECT_EQ(r.body, R"({"upload_id":")" + id + R"(","state":"pending","size":4096,"sha256":")" +
                        Hex(data) + "\"}\n");
  EXPECT_EQ(Read(id, "payload"), data);
  const publicshares::intake::Record record = RecordOf(id);
  EXPECT_EQ(record.OriginalName, "q1.bin");
  EXPECT_EQ(record.RelativePath, "raporty/q1.bin");
  EXPECT_EQ(record.TokenSHA256, publicshares::gate::TokenHash(kInvitation));
  EXPECT_EQ(record.State, "ready");
  // The worker reads the quarantine through its group.
  const struct group* pub = ::getgrnam("_torvex-public");
  ASSERT_NE(pub, nullptr);
  // The empty name stands for the upload's own directory, so the directory and its two files go
  // through the same checks.
  for (const std::string& name : {std::string(), std::string("/payload"), std::string("/meta.json")}) {
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link would not be judged by its target.
    ASSERT_EQ(::lstat((links_->intake_root() + "/" + id + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_gid, pub->gr_gid) << name;
    // The mask 0070 leaves the group bits: the directory must give its group read, write and
    // search, the files read and write and no execute.
    EXPECT_EQ(st.st_mode & 0070, S_ISDIR(st.st_mode) ? 0070u : 0060u) << name;
  }

  // One byte over the limit, 4097 in total, and below it a file of no bytes. Both get the
  // not-found page, and the unchanged count shows that neither left a directory behind.
  EXPECT_TRUE(NotFound(Upload({Part("file", data + "y", "q2.bin")})));
  EXPECT_TRUE(NotFound(Upload({Part("file", "", "empty.bin")})));
  EXPECT_EQ(Uploads().size(), 1u);
}

TEST_F(LinksUploadE2E, NameCases) {
  struct Case {
    std::string name;
    std::string filename;
    std::string recorded;  // empty: refused
  };
  // 508 bytes plus the four of .txt make exactly 512, the longest name accepted here; one more n
  // makes 513 and is refused.
  const std::string stem512(508, 'n');
  const std::vector<Case> cases = {
      {"512 bytes", stem512 + ".txt", stem512 + ".txt"},
      {"513 bytes", stem512 + "n.txt", ""},
      {"dot dot", "..", ""},
      {"slash", "a/b.txt", ""},
      // Inside the quoted string a backslash travels escaped.
      {"backslash", "a\\\\b.txt", ""},
      {"NUL", std::string("a\0b.txt", 7), ""},
      {"tab", "a\tb.txt", ""},
      {"right-to-left mark", "a\u200Fb.txt", ""},
      {"blanks trimmed", "  notatki.txt  ", "notatki.txt"},
  };
  for (const Case& c : cases) {
    // Accepted cases leave their uploads in place, so a refusal is judged by the count not
    // changing and not by an empty quarantine.
    const std::size_t before = Uploads().size();
    const e2e::CurlReply r = Upload({Part("file", "abc", c.filename)});
    if (c.recorded.empty()) {
      EXPECT_TRUE(NotFound(r)) << c.name << ": " << r.status;
      EXPECT_EQ(Uploads().size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(r.status, 202) << c.name << ": " << r.body;
    // The lambda turns the error from Decode into a Result, which lets ASSERT_TRUE stop the test
    // before the receipt is used.
    base::Result<publicshares::channel::UploadStatus> receipt =
        [&]() -> base::Result<publicshares::channel::UploadStatus> {
      publicshares::channel::UploadStatus s;
      if (base::Error err = base::json::Decode(r.body, s)) return base::Fail(err);
      return s;
    }();
    ASSERT_TRUE(receipt) << c.name;
    // The upload is found by the id in its receipt, because several may be in the quarantine by
    // now and their listing has no fixed order.
    EXPECT_EQ(RecordOf(receipt->UploadID).OriginalName, c.recorded) << c.name;
  }
}

TEST_F(LinksUploadE2E, FormAndRequestRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    // The number of uploads in the quarantine after this case, counted over the whole table, so
    // the order of the cases matters. A file that was complete before the offending part stays
    // although the answer is 404.
    std::size_t left;
  };
  // Traced through: the doubled path is refused before a file arrives, leaving 0. The late path
  // follows a finished file, making 1. The long path stops its request before the file, still 1.
  // The second file is refused after y.txt has landed, making 2.
  const std::vector<Case> cases = {
      {"relative path twice",
       {Part("relative_path", "a/x.txt"), Part("relative_path", "b/x.txt"),
        Part("file", "1", "x.txt")},
       0},
      {"relative path after the file",
       {Part("file", "1", "x.txt"), Part("relative_path", "a/x.txt")}, 1},
      {"relative path of 4097 bytes",
       {Part("relative_path", std::string(4097, 'a')), Part("file", "1", "x.txt")}, 1},
      {"second file in one request", {Part("file", "2", "y.txt"), Part("file", "3", "z.txt")}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(NotFound(Upload(c.parts))) << c.name;
    EXPECT_EQ(Uploads().size(), c.left) << c.name;
  }
  const std::string form = Form({Part("file", "1", "x.txt")});
  // The first request has a multipart type without a boundary, the next one is not a form type at
  // all; the body is well formed in both, so the header alone causes the refusal.
  EXPECT_TRUE(NotFound(Send(Address(), form, {}, "multipart/form-data")));
  EXPECT_TRUE(NotFound(Send(Address(), form, {}, "text/plain")));
  // An unknown invitation, then an address with none and no invite field in the form either.
  EXPECT_TRUE(NotFound(Upload({Part("file", "1", "x.txt")}, Address("obcy"))));
  EXPECT_TRUE(NotFound(Upload({Part("file", "1", "x.txt")}, "/acme/inbox")));
  // Still the two from the table: the four requests above added nothing.
  EXPECT_EQ(Uploads().size(), 2u);
  // The invitation may come in the form instead.
  EXPECT_EQ(Upload({Part("invite", kOther), Part("file", "1", "x.txt")}, "/acme/inbox").status, 202);
}

TEST_F(LinksUploadE2E, PagesAndReceipts) {
  const e2e::CurlReply page = e2e::Curl(links_->URL(Address()));
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string policy = page.header("content-security-policy");
  const std::size_t open = page.body.find("<script>");
  const std::size_t close = page.body.find("</script>");
  ASSERT_NE(open, std::string::npos);
  // The policy's hash covers the exact text between the tags. The opening tag has 8 characters, so
  // the text starts at open + 8 and runs for close - open - 8.
  const base::Sha256Digest d = base::Sha256(page.body.substr(open + 8, close - open - 8));
  EXPECT_NE(policy.find("; script-src 'sha256-" +
                        base::Base64Encode(std::string_view(
                            reinterpret_cast<const char*>(d.data()), d.size())) +
                        "'"),
            std::string::npos)
      << policy;
  // The page announces the limit from the service's settings, 4096 here.
  EXPECT_NE(page.body.find("data-max-bytes=\"4096\""), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");

  // A type list that merely contains JSON and a request with no Accept header of the test's own
  // both get the HTML receipt. The other tests get JSON by naming application/json alone.
  for (const std::vector<std::string>& accept :
       {std::vector<std::string>{"-H", "Accept: application/json, text/plain"},
        std::vector<std::string>{}}) {
    const e2e::CurlReply r = Upload({Part("file", "abc", "umowa.pdf")}, Address(), accept);
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<li>umowa.pdf — oczekuje na przyjęcie</li>"), std::string::npos);
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
    // The receipt page has no script, so its policy must not name a script source.
    EXPECT_EQ(r.header("content-security-policy").find("script-src"), std::string::npos);
  }
}

TEST_F(LinksUploadE2E, StatusOnlyForTheInvitationsOwnUpload) {
  const e2e::CurlReply r = Upload({Part("file", "abc", "a.txt")});
  ASSERT_EQ(r.status, 202) << r.body;
  // at() throws on an empty quarantine, where an index would read past the end.
  const std::string id = Uploads().at(0);
  const publicshares::channel::UploadStatus accepted{id, "accepted", "", "inbox/a.txt", 3,
                                                     Hex("abc"), 4};
  links_->authority().Script("/v1/upload/status",
                             Json(200, base::json::EncodeCompact(accepted).value()));
  const e2e::CurlReply status =
      e2e::Curl(links_->URL(Address() + "&upload_status=" + id), {"-H", "Accept: application/json"});
  ASSERT_EQ(status.status, 200) << status.body;
  // The authority's answer is passed to the sender unchanged but for a closing newline.
  EXPECT_EQ(status.body, base::json::EncodeCompact(accepted).value() + "\n");
  // Another invitation's upload: the authority refuses it.
  links_->authority().Script("/v1/upload/status", Json(404, "{}"));
  // The id exists and the channel is the same; the other invitation is what differs, and the
  // authority's refusal must come out as the ordinary not-found page.
  EXPECT_TRUE(NotFound(e2e::Curl(links_->URL(Address(kOther) + "&upload_status=" + id))));
  // An answer about another upload is not passed on.
  links_->authority().Script("/v1/upload/status",
                             Json(200, base::json::EncodeCompact(accepted).value()));
  // The scripted answer still carries the id of the real upload while the address asks for a
  // different one, so the service has to compare the two.
  EXPECT_TRUE(NotFound(e2e::Curl(
      links_->URL(Address() + "&upload_status=aaaaaaaa-0000-4000-8000-0000000000b2"))));
}

TEST_F(LinksUploadE2E, CodeStepThenUploadWithTheGrant) {
  // Replaces the channel scripted in SetUp before the first request is made.
  Serve(Channel(true));
  EXPECT_NE(e2e::Curl(links_->URL(Address())).body.find("Wniesienie wymaga adresu e-mail"),
            std::string::npos);
  // Without a grant the upload is refused even though the invitation is valid.
  EXPECT_TRUE(NotFound(Upload({Part("file", "abc", "a.txt")})));

  links_->authority().Script("/v1/recipient/request", Json(200, R"({"status":"accepted"})"));
  // curl sends --data as a URL-encoded form. The address goes out with %40 and must come back as a
  // plain @ in the email field below, ready for the second step.
  const e2e::CurlReply sent =
      e2e::Curl(links_->URL(Address()), {"--data", "action=send&email=ann%40example.org"});
  ASSERT_EQ(sent.status, 200);
  EXPECT_NE(sent.body.find("Jeżeli zaproszenie jest aktywne, kod został wysłany."),
            std::string::npos);
  EXPECT_NE(sent.body.find("name=\"email\" value=\"ann@example.org\""), std::string::npos);

  // Bound to the first invitation's hash, with a time in whole seconds 240 seconds ahead, so it
  // stays current for the requests that follow.
  const publicshares::recipientotp::Grant grant{
      publicshares::gate::TokenHash(kInvitation), kEpoch,
      base::Clock::SystemNow().truncate_to_seconds().add(std::chrono::seconds(240))};
  links_->authority().Script("/v1/recipient/verify",
                             Json(200, base::json::EncodeCompact(grant).value()));
  const e2e::CurlReply verified = e2e::Curl(
      links_->URL(Address()), {"--data", "action=verify&email=ann%40example.org&code=12345678"});
  // The redirect itself is checked, because the grant is taken from its Location header and used
  // again below.
  ASSERT_EQ(verified.status, 303) << verified.body;
  const std::string location = verified.header("location");
  ASSERT_TRUE(location.starts_with("/acme/inbox?invite=zaproszenie-1&g=")) << location;
  const e2e::CurlReply form = e2e::Curl(links_->URL(location));
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("name=\"g\""), std::string::npos);
  // The address from the redirect brings both invitation and grant, so the form needs the file
  // part alone.
  const e2e::CurlReply r = Upload({Part("file", "abc", "a.txt")}, location);
  EXPECT_EQ(r.status, 202) << r.body;
  // The grant is the invitation's own.
  EXPECT_TRUE(NotFound(Upload({Part("file", "abc", "a.txt")},
                              "/acme/inbox?invite=" + std::string(kOther) +
                                  location.substr(location.find("&g=")))));
  // Of the three uploads tried, just the one with the matching grant landed: the one without a
  // grant and the one with the grant moved to the other invitation left nothing.
  EXPECT_EQ(Uploads().size(), 1u);
}

// The invitations the built authority issued for the channel
// "kasia/skrzynka", one per recipient.
std::vector<std::string>& PublishedInvitations() {
  // The publish function receives nothing but a directory and returns nothing, so the tokens reach
  // the test through this static. It lives for the whole process and is overwritten by each
  // publishing.
  static std::vector<std::string> tokens;
  return tokens;
}

// Realm "kasia" with an authority repository and a shelf, and an upload
// channel on them for one recipient, made as the administration would.
void PublishUploadChannel(const std::string& dir) {
  constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
  constexpr const char* kRepo = "11111111-2222-4333-8444-000000000001";
  constexpr const char* kShelf = "11111111-2222-4333-8444-000000000002";
  // The realm and both repositories must exist before the channel that refers to them by id.
  e2e::SeedRealmRepositories(dir, kRealm, "kasia", {kRepo, kShelf});
  // Opens a store on the fixture's data, so the channel is created through the real code and not
  // scripted as in the tests above.
  base::Result<std::unique_ptr<publicshares::channel::Store>> store =
      e2e::FixtureChannelStore(dir);
  ASSERT_TRUE(store) << store.error().text();
  publicshares::manifest::Upload upload;
  upload.OwnerRealm = kRealm;
  upload.AuthorityRepoID = kRepo;
  upload.UploadRepoID = kShelf;
  upload.Slug = "skrzynka";
  upload.Recipients = {"carl@example.org", "dora@example.org"};
  auto made = (*store)->CreateUpload("0b0b0b0b-0000-4000-8000-000000000003", kRealm, upload);
  ASSERT_TRUE(made) << made.error().text();
  // Checked before the two deliveries are indexed. A failed assertion here leaves this function
  // only, so the test checks the number of tokens again.
  ASSERT_EQ(made->deliveries.size(), 2u);
  // The tokens are picked up from the deliveries at creation; in their place a channel projection
  // holds hashes, from which an invitation address cannot be built.
  PublishedInvitations() = {made->deliveries[0].Token, made->deliveries[1].Token};
}

TEST(LinksUploadBuiltAuthorityE2E, FileLandsForTheAuthoritysChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
  e2e::LinksSettings settings;
  settings.intake = true;
  settings.max_upload_size = kMaxBytes;
  // With an authority program and a mail program set, the channel comes from what
  // PublishUploadChannel stored, and no inspect or status answer is scripted in this test.
  settings.authority_program = TORVEX_PUBLIC_AUTHORITY_PATH;
  settings.mail_program = TORVEX_MAIL_PATH;
  settings.publish = PublishUploadChannel;
  base::Result<std::unique_ptr<e2e::LinksHarness>> h =
      e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
  ASSERT_TRUE(h) << h.error().text();
  const e2e::LinksHarness& links = **h;
  // Repeats the check made while publishing, since a failure there does not end this test and the
  // indexing below needs both tokens.
  ASSERT_EQ(PublishedInvitations().size(), 2u);
  const std::string address =
      "/kasia/skrzynka?invite=" + base::QueryEscape(PublishedInvitations()[0]);
  const std::string other =
      "/kasia/skrzynka?invite=" + base::QueryEscape(PublishedInvitations()[1]);
  const e2e::CurlReply page = e2e::Curl(links.URL(address));
  ASSERT_EQ(page.status, 200) << links.Log("links.log") << links.Log("authority.log");
  EXPECT_NE(page.body.find("id=\"upload-form\""), std::string::npos);
  // The built authority itself has to refuse an invitation it did not issue.
  EXPECT_EQ(e2e::Curl(links.URL("/kasia/skrzynka?invite=obcy")).status, 404);

  const std::string body = links.dir() + "/form";
  // This test has no fixture and so no Send; the form is written and posted by hand. The stream
  // closes with the statement, before curl reads the file.
  std::ofstream(body, std::ios::binary) << Form({Part("file", "faktura", "faktura.txt")});
  const e2e::CurlReply r = e2e::Curl(
      links.URL(address), {"-H", "Accept: application/json", "-H",
                           "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary),
                           "--data-binary", "@" + body});
  ASSERT_EQ(r.status, 202) << r.body << links.Log("links.log") << links.Log("authority.log");
  std::vector<std::string> uploads;
  for (const auto& e : fs::directory_iterator(links.intake_root())) {
    // Entries starting with a dot are left out, as in the fixture's Uploads.
    if (e.path().filename().string()[0] != '.') uploads.push_back(e.path().filename().string());
  }
  ASSERT_EQ(uploads.size(), 1u);
  std::ifstream in(links.intake_root() + "/" + uploads[0] + "/payload", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "faktura");
  // No outcome yet: the authority calls it pending.
  const e2e::CurlReply status = e2e::Curl(links.URL(address + "&upload_status=" + uploads[0]));
  EXPECT_EQ(status.status, 200);
  // The pending answer holds the id and the state alone, without the size and digest that the
  // receipt of the upload gives.
  EXPECT_EQ(status.body, R"({"upload_id":")" + uploads[0] + R"(","state":"pending"})" "\n");
  // The second recipient has a page of its own.
  EXPECT_EQ(e2e::Curl(links.URL(other)).status, 200);
}

}  // namespace
}  // namespace torvex
