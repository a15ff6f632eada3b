// Visitors opening shares through Debian's nginx and the built torvex-links:
// the open share's listing, the password step and the recipient code step,
// with the stand-in authority answering the backchannel. The tests hold
// the fixture's visit key, so they mint and tamper visits themselves.
#include <argon2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/serverconfig/config.hpp"
#include "public-shares/authority/resolver.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/recipientotp/service.hpp"
#include "public-shares/visits/subject.hpp"
#include "public-shares/visits/visit.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/links_publish.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex {
namespace {

using publicshares::channel::Projection;
using publicshares::channel::PublicObject;

// The fixture's visit key (the harness writes it).
const std::string kVisitKey(32, 'k');
// One text for a wrong password, a forged visit and a visit that no longer fits the share's
// policy, so a visitor cannot tell these cases apart.
constexpr const char* kNotFoundText = "Przestrzeń niedostępna :(";
constexpr const char* kPasswordField = "name=\"password\"";
constexpr const char* kCodeHint =
    "Dostęp wymaga jednorazowego kodu wysłanego na przypisaną skrzynkę.";
// The invitation as the visitor holds it; a share carries only its TokenHash.
constexpr const char* kInvitation = "zaproszenie-1";

std::string Json(int status, const std::string& body) {
  return e2e::StandInAuthority::JSON(status, body);
}

// Zeros fill the id up to 16 characters, so Id(1) is "obj1" and twelve zeros. Id(10) would give
// the same text: keep the numbers below ten, or at least free of trailing zeros.
std::string Id(int n) {
  std::string id = "obj" + std::to_string(n);
  return id + std::string(16 - id.size(), '0');
}

// All shares made here have one channel and one address, /acme/photos. Publishing another one
// therefore changes what lies behind the same address, and visits minted for one name the channel
// of the other. The date shows up in listings as 01.05.2024.
Projection Share(std::vector<PublicObject> objects) {
  Projection p;
  p.Schema = std::string(publicshares::channel::kProjectionSchema);
  p.ChannelID = "cccccccc-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = "photos";
  p.State = "active";
  p.Objects = std::move(objects);
  p.UpdatedAt = *base::ParseRFC3339("2024-05-01T10:00:00+02:00");
  return p;
}

// Names whose order the listing decides: folders first, then natural
// order; one size unknown.
Projection NamedFiles() {
  // The numbers are out of order on purpose, so that a listing in the order of publication fails.
  // 1536 bytes must show as 1.5 KB, the missing size as a dash, and a slash in a name makes a
  // folder.
  return Share({
      {Id(1), "file10", 3},
      {Id(2), "file9", 1536},
      {Id(3), "File9", std::nullopt},
      {Id(4), "file09", 1},
      {Id(5), "file009", 1},
      {Id(6), "file1a", 1},
      {Id(7), "zz/in.txt", 1},
      {Id(8), "Żaglówki/łódka.pdf", 1},
  });
}

// By libargon2; the cheapest cost the gate accepts unless told.
std::string Verifier(std::string_view password, std::uint32_t m = 8192, std::uint32_t t = 1) {
  // A fixed salt gives the same verifier for the same password and cost. The cost `m` counts KiB,
  // so the default of 8192 is 8 MiB.
  const std::string salt(16, 's');
  std::string out(argon2_encodedlen(t, m, 1, salt.size(), 32, Argon2_id), '\0');
  EXPECT_EQ(argon2id_hash_encoded(t, m, 1, password.data(), password.size(), salt.data(),
                                  salt.size(), 32, out.data(), out.size()),
            ARGON2_OK);
  // The length asked from libargon2 includes the closing NUL, which must not become part of the
  // verifier.
  out.resize(out.find('\0'));
  return out;
}

// The stand-in answers every address with `p` at revision 7.
void Publish(const e2e::StandInAuthority& authority, const Projection& p) {
  // The three answers agree on one projection, so a visit made at revision 7 is also up to date.
  // Calling this again replaces what the service is told from then on. The proof text must keep
  // the form that Mint builds.
  const publicshares::authority::Entry entry{p, 7, "proof-7"};
  authority.Script("/v1/entry", Json(200, base::json::EncodeCompact(entry).value()));
  authority.Script("/v1/inspect", Json(200, base::json::EncodeCompact(p).value()));
  authority.Script("/v1/inspect-at", Json(200, base::json::EncodeCompact(p).value()));
}

// The proof is derived from the revision, so 7 gives "proof-7", the one that Publish announces.
// With the defaults a visit fits a published share; a test passes another key, time or revision to
// spoil or age exactly that part. The time is in Unix seconds.
std::string Mint(const Projection& p, std::string subject, std::int64_t expires_at,
                 const std::string& key = kVisitKey, std::int64_t revision = 7) {
  const publicshares::visits::visit claims{1,
                                           p.ChannelID,
                                           revision,
                                           "proof-" + std::to_string(revision),
                                           std::move(subject),
                                           expires_at};
  return *publicshares::visits::signVisit(key, claims);
}

std::int64_t Now() { return base::Clock::SystemNow().unix_seconds(); }

// The visits the page's links carry, unescaped.
std::vector<std::string> LinkVisits(const std::string& page) {
  std::vector<std::string> out;
  for (auto at = page.find("?v="); at != std::string::npos; at = page.find("?v=", at + 1)) {
    // The value ends at the closing quote of the attribute or at the next parameter. Parsing
    // starts one past the question mark, so the query begins with "v=".
    const std::size_t end = page.find_first_of("\"&", at + 3);
    auto query = base::ParseQuery(page.substr(at + 1, end - at - 1));
    // A link whose visit cannot be parsed is kept as an empty entry. It then fails the caller's
    // comparison and does not silently drop out of the list.
    out.push_back(query && !(*query)["v"].empty() ? (*query)["v"][0] : "");
  }
  return out;
}

// The page's policy admits exactly its own inline stylesheet.
void ExpectPagePolicy(const e2e::CurlReply& r, const std::string& what) {
  const std::size_t open = r.body.find("<style>");
  const std::size_t close = r.body.find("</style>");
  // A fatal assertion leaves only this helper; the calling test goes on with its next line.
  ASSERT_NE(open, std::string::npos) << what;
  ASSERT_NE(close, std::string::npos) << what;
  // The browser hashes the exact bytes between the tags, so the slice starts after the seven
  // characters of the opening tag and stops right before the closing one. A single changed space
  // in the stylesheet gives another digest.
  const base::Sha256Digest d = base::Sha256(r.body.substr(open + 7, close - open - 7));
  EXPECT_EQ(
      r.header("content-security-policy"),
      "default-src 'none'; style-src 'sha256-" +
          base::Base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
          "'; img-src data:; form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
}

class LinksShareAccessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip during set-up also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the accounts and nginx";
  }

  void Start(std::vector<std::string> trusted_proxies = {}, bool ban_socket = false) {
    e2e::LinksSettings settings;
    settings.trusted_proxies = std::move(trusted_proxies);
    settings.ban_socket = ban_socket;
    Start(settings);
  }
  void Start(const e2e::LinksSettings& settings) {
    base::Result<std::unique_ptr<e2e::LinksHarness>> h =
        e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
    ASSERT_TRUE(h) << h.error().text();
    links_ = std::move(*h);
  }

  // Redirects come back as they are: the tests read the location header and ask for it themselves,
  // so both steps can be checked.
  e2e::CurlReply Get(const std::string& path, std::vector<std::string> args = {}) const {
    return e2e::Curl(links_->URL(path), args);
  }
  e2e::CurlReply Post(const std::string& path, const std::string& form,
                      std::vector<std::string> args = {}) const {
    // With this option curl makes the request a POST and sends the text as a form. The caller
    // encodes the form itself.
    args.insert(args.end(), {"--data", form});
    return e2e::Curl(links_->URL(path), args);
  }

  std::unique_ptr<e2e::LinksHarness> links_;
};

TEST_F(LinksShareAccessE2E, OpenShareLandsOnItsListing) {
  Start();
  const Projection share = NamedFiles();
  Publish(links_->authority(), share);
  const e2e::CurlReply entry = Get("/acme/photos");
  ASSERT_EQ(entry.status, 303) << entry.err << links_->Log("links.log");
  const std::string location = entry.header("location");
  ASSERT_TRUE(location.starts_with("/acme/photos?v=")) << location;

  const e2e::CurlReply page = Get(location);
  ASSERT_EQ(page.status, 200) << links_->Log("links.log");
  ExpectPagePolicy(page, "listing");
  const std::string& b = page.body;
  // The place of each name in the page, collected in the expected order; if the places rise, the
  // listing has that order. Folders lead, then numbers count by value, so file1a comes before the
  // nines and file10 after them. Equal numbers are settled by the capital letter and by fewer
  // leading zeros.
  std::vector<std::size_t> at;
  for (const char* name : {">zz<", ">Żaglówki<", ">file1a<", ">File9<", ">file9<", ">file09<",
                           ">file009<", ">file10<"}) {
    at.push_back(b.find(name));
    EXPECT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  for (const char* text : {">1.5 KB<", ">—<", "co najmniej ", ">ostatnia wersja:<", "01.05.2024",
                           "udostępnione przez <strong>acme</strong>"}) {
    EXPECT_NE(b.find(text), std::string::npos) << text;
  }
  // Every file link carries the visit: the name and "Pobierz", per file.
  EXPECT_EQ(e2e::Occurrences(b, "/get/obj"), 2 * share.Objects.size());
  // Equal counts, sixteen each for the eight files, mean that no download link lacks a visit and
  // that no other link carries one.
  EXPECT_EQ(e2e::Occurrences(b, "/get/obj"), e2e::Occurrences(b, "?v="));
  EXPECT_EQ(b.find("<form"), std::string::npos);

  Publish(links_->authority(), Share({}));
  const e2e::CurlReply empty = Get(Get("/acme/photos").header("location"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("Ten folder jest jeszcze pusty"), std::string::npos);
  // An empty folder shows its message in place of the table, not an empty table.
  EXPECT_EQ(empty.body.find("file-table\""), std::string::npos);
}

TEST_F(LinksShareAccessE2E, PasswordShare) {
  // With the local proxy trusted, the forwarded address counts as the visitor's. That lets one
  // machine play two visitors, and the block below can be tested per address. The ban socket is
  // switched on for the Bans calls.
  Start({"127.0.0.1"}, true);
  const std::vector<std::string> visitor = {"-H", "X-Forwarded-For: 192.0.2.7"};
  Projection share = Share({{Id(1), "a.txt", 3}});
  share.PasswordHash = Verifier("sezam");
  Publish(links_->authority(), share);

  const e2e::CurlReply form = Get("/acme/photos", visitor);
  EXPECT_EQ(form.status, 200) << links_->Log("links.log");
  EXPECT_NE(form.body.find(kPasswordField), std::string::npos);
  ExpectPagePolicy(form, "password page");
  EXPECT_EQ(Post("/acme/photos", "password=zle", visitor).status, 404);
  const e2e::CurlReply right = Post("/acme/photos", "password=sezam", visitor);
  ASSERT_EQ(right.status, 303);
  EXPECT_EQ(Get(right.header("location"), visitor).status, 200);

  // The right subject is used for all three visits, so each is refused for its own flaw alone.
  const std::string subject = publicshares::visits::policySubject(share);
  struct Case {
    std::string name, token;
    bool password_page;
  } cases[] = {
      {"expired", Mint(share, subject, Now()), true},
      {"another key", Mint(share, subject, Now() + 600, std::string(32, 'x')), false},
      {"tampered", "A" + Mint(share, subject, Now() + 600), false},
  };
  for (const Case& c : cases) {
    const e2e::CurlReply r = Get("/acme/photos?v=" + base::QueryEscape(c.token), visitor);
    if (c.password_page) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_NE(r.body.find(kPasswordField), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.status, 404) << c.name;
      EXPECT_NE(r.body.find(kNotFoundText), std::string::npos) << c.name;
    }
  }

  // Twelve failures of one address block it for ten minutes; another
  // address is served.
  const std::vector<std::string> guesser = {"-H", "X-Forwarded-For: 192.0.2.9"};
  // Eleven failures stay one below the limit, and the ban list must still be empty. The one made
  // after the list was read is the twelfth.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(Post("/acme/photos", "password=zle", guesser).status, 404);
  base::Result<std::string> before = links_->Bans();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(*before, "[]\n");
  // The times before and after the twelfth failure enclose the moment the block began. Its end
  // must therefore lie between `first` + 600 and `last` + 600, however slow the machine is.
  const std::int64_t first = Now();
  EXPECT_EQ(Post("/acme/photos", "password=zle", guesser).status, 404);
  const std::int64_t last = Now();
  // Even the right password is refused now, so the block comes before the password is considered.
  const e2e::CurlReply blocked = Post("/acme/photos", "password=sezam", guesser);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.reason, "Too Many Requests");
  const std::int64_t retry = std::atoll(blocked.header("retry-after").c_str());
  // The wait shrinks as seconds pass: the lower limit takes off the time since the twelfth try and
  // one more second for rounding. If two seconds went by, at least 597 must be left.
  EXPECT_GE(retry, 600 - (Now() - first) - 1) << blocked.header("retry-after");
  EXPECT_LE(retry, 600) << blocked.header("retry-after");
  EXPECT_EQ(Get("/acme/photos", guesser).status, 429);
  // The other visitor failed just once, far from the limit, and is not touched by the block of the
  // guesser.
  EXPECT_EQ(Post("/acme/photos", "password=sezam", visitor).status, 303);

  base::Result<std::string> bans = links_->Bans();
  ASSERT_TRUE(bans) << bans.error().text();
  ASSERT_TRUE(bans->ends_with("]\n")) << *bans;
  base::json::Value listed;
  ASSERT_FALSE(base::json::Decode(*bans, listed)) << *bans;
  ASSERT_EQ(listed.array().size(), 1u) << *bans;
  const base::json::Value& ban = listed.array()[0];
  // Exactly two members, so that an additional field in the ban list is noticed.
  ASSERT_EQ(ban.object().size(), 2u) << *bans;
  ASSERT_NE(ban.find("ip"), nullptr) << *bans;
  ASSERT_NE(ban.find("until"), nullptr) << *bans;
  EXPECT_EQ(ban.find("ip")->string(), "192.0.2.9");
  const std::string until(ban.find("until")->number());
  // The time must be written in digits alone; a fraction, an exponent or a sign would fail here,
  // though it is still a JSON number.
  ASSERT_TRUE(!until.empty() && std::all_of(until.begin(), until.end(), ::isdigit)) << *bans;
  EXPECT_GE(std::atoll(until.c_str()), first + 600) << *bans;
  EXPECT_LE(std::atoll(until.c_str()), last + 600) << *bans;
}

TEST_F(LinksShareAccessE2E, OpenShareThatGainedAPassword) {
  Start();
  Projection share = Share({{Id(1), "a.txt", 3}});
  Publish(links_->authority(), share);
  const std::string visit = Get("/acme/photos").header("location");
  ASSERT_EQ(Get(visit).status, 200) << visit;

  // The revision and the proof stay the same, so the old visit can be refused only because the
  // share's policy changed.
  share.PasswordHash = Verifier("sezam");
  Publish(links_->authority(), share);
  const e2e::CurlReply old = Get(visit);
  EXPECT_EQ(old.status, 404);
  EXPECT_NE(old.body.find(kNotFoundText), std::string::npos);
  // The plain address offers the password form, while the old visit got the not-found page: the
  // visitor has to start from the share's address again.
  const e2e::CurlReply plain = Get("/acme/photos");
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find(kPasswordField), std::string::npos);
}

// A visit pinned at revision 5 while the share is at revision 9: a share
// that follows its content moves the visit on, a `do-not-follow` one keeps
// it as it is.
TEST_F(LinksShareAccessE2E, VisitsFollowTheShareUnlessPinned) {
  Start();
  struct Case {
    std::string name;
    std::optional<std::int64_t> do_not_follow;
  } cases[] = {{"follows", std::nullopt}, {"do-not-follow", 5}};
  for (const Case& c : cases) {
    // The two revisions hold differently named files, so the name on the page tells which content
    // was shown. The authority gives the old content only where a given revision is asked for.
    Projection pinned = Share({{Id(1), "old.txt", 1}});
    Projection latest = Share({{Id(2), "new.txt", 1}});
    // Both revisions carry the same setting, as the pin must hold whichever of them the service
    // reads.
    pinned.DoNotFollow = latest.DoNotFollow = c.do_not_follow;
    const publicshares::authority::Entry entry{latest, 9, "proof-9"};
    links_->authority().Script("/v1/entry", Json(200, base::json::EncodeCompact(entry).value()));
    links_->authority().Script("/v1/inspect",
                               Json(200, base::json::EncodeCompact(latest).value()));
    links_->authority().Script("/v1/inspect-at",
                               Json(200, base::json::EncodeCompact(pinned).value()));
    // Made at revision 5 and thus with "proof-5", while the entry already announces revision 9.
    const std::string token = Mint(pinned, publicshares::visits::policySubject(pinned),
                                   Now() + 600, kVisitKey, 5);

    const e2e::CurlReply page = Get("/acme/photos?v=" + base::QueryEscape(token));
    ASSERT_EQ(page.status, 200) << c.name << links_->Log("links.log");
    const std::vector<std::string> links = LinkVisits(page.body);
    ASSERT_FALSE(links.empty()) << c.name;
    if (c.do_not_follow) {
      EXPECT_NE(page.body.find(">old.txt<"), std::string::npos) << c.name;
      EXPECT_EQ(page.body.find(">new.txt<"), std::string::npos) << c.name;
      EXPECT_NE(page.body.find("opublikowano"), std::string::npos) << c.name;
      // The links repeat the visitor's own token byte for byte: nothing was signed anew.
      for (const std::string& v : links) EXPECT_EQ(v, token) << c.name;
    } else {
      EXPECT_NE(page.body.find(">new.txt<"), std::string::npos) << c.name;
      EXPECT_EQ(page.body.find(">old.txt<"), std::string::npos) << c.name;
      // Here the links carry a newly signed visit. Checking it with the fixture's key against the
      // latest share proves the signature, and the claims show that revision and proof moved
      // together.
      for (const std::string& v : links) {
        base::Result<publicshares::visits::visit> claims =
            publicshares::visits::verifyVisit(kVisitKey, v, latest, base::Clock::SystemNow());
        ASSERT_TRUE(claims) << c.name << " " << v;
        EXPECT_EQ(claims->Revision, 9) << c.name;
        EXPECT_EQ(claims->ZizuzProof, "proof-9") << c.name;
      }
    }
  }
}

// A visit pinned at revision 5 asks for a file while the share is at
// revision 9: a file the latest content dropped shows that content with the
// change notice, a file only the latest content holds is sent to its file
// address; both with the visit moved to revision 9.
TEST_F(LinksShareAccessE2E, FilesThatLeftOrJoinedTheShareSinceTheVisit) {
  Start();
  const Projection pinned = Share({{Id(1), "old.txt", 1}});
  const Projection latest = Share({{Id(2), "new.txt", 1}});
  const publicshares::authority::Entry entry{latest, 9, "proof-9"};
  links_->authority().Script("/v1/entry", Json(200, base::json::EncodeCompact(entry).value()));
  links_->authority().Script("/v1/inspect", Json(200, base::json::EncodeCompact(latest).value()));
  links_->authority().Script("/v1/inspect-at",
                             Json(200, base::json::EncodeCompact(pinned).value()));
  // Fixed once and compared later: moving a visit to revision 9 must keep its end, or a visitor
  // could stretch access by asking again.
  const std::int64_t expires = Now() + 600;
  const std::string token = Mint(pinned, "open", expires, kVisitKey, 5);
  // A failed assertion inside the lambda ends only that call, so the messages name the route that
  // was being checked.
  auto at_revision_9 = [&](const std::string& v, const std::string& what) {
    base::Result<publicshares::visits::visit> claims =
        publicshares::visits::verifyVisit(kVisitKey, v, latest, base::Clock::SystemNow());
    ASSERT_TRUE(claims) << what << " " << v;
    EXPECT_EQ(claims->Revision, 9) << what;
    EXPECT_EQ(claims->ExpiresAt, expires) << what;
  };

  for (const char* route : {"get", "file"}) {
    // The authority refuses the permit at revision 5 (no check answer).
    const e2e::CurlReply gone =
        Get("/acme/photos/" + std::string(route) + "/" + Id(1) + "?v=" + base::QueryEscape(token));
    ASSERT_EQ(gone.status, 200) << route << links_->Log("links.log");
    EXPECT_NE(gone.body.find("Ten plik nie jest już częścią tego udostępnienia. Poniżej aktualna "
                             "zawartość."),
              std::string::npos)
        << route;
    EXPECT_NE(gone.body.find(">new.txt<"), std::string::npos) << route;
    const std::vector<std::string> links = LinkVisits(gone.body);
    ASSERT_FALSE(links.empty()) << route;
    // The visitor's old token must not survive in the links, because the notice page already shows
    // the latest content.
    for (const std::string& v : links) at_revision_9(v, route);

    const e2e::CurlReply joined =
        Get("/acme/photos/" + std::string(route) + "/" + Id(2) + "?v=" + base::QueryEscape(token));
    ASSERT_EQ(joined.status, 303) << route << links_->Log("links.log");
    const std::string location = joined.header("location");
    // The target is the file page for both routes: a direct download of a newly joined file is not
    // started but leads to its page first.
    const std::string prefix = "/acme/photos/file/" + Id(2) + "?v=";
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    auto query = base::ParseQuery(location.substr(location.find('?') + 1));
    ASSERT_TRUE(query && !(*query)["v"].empty()) << location;
    // The visit in the address is a new one; the helper then checks its revision and its unchanged
    // end.
    EXPECT_NE((*query)["v"][0], token) << route;
    at_revision_9((*query)["v"][0], route);
  }
}

TEST_F(LinksShareAccessE2E, RecipientShare) {
  Start();
  Projection share = Share({{Id(1), "a.txt", 3}});
  // The share knows the invitation by hash alone, so a visitor has to bring the plain text in the
  // address.
  share.Recipients = {{publicshares::gate::TokenHash(kInvitation)}};
  Publish(links_->authority(), share);

  // Without an invitation the share looks as if it did not exist; the code page would give away
  // that it does.
  EXPECT_EQ(Get("/acme/photos").status, 404);
  // Either parameter name is accepted. With both present `invite` decides: the third query has a
  // wrong `token` and still reaches the code page.
  for (const std::string& query :
       {std::string("?invite=") + kInvitation, std::string("?token=") + kInvitation,
        std::string("?invite=") + kInvitation + "&token=inne"}) {
    const e2e::CurlReply r = Get("/acme/photos" + query);
    EXPECT_EQ(r.status, 200) << query << links_->Log("links.log");
    EXPECT_NE(r.body.find(kCodeHint), std::string::npos) << query;
    ExpectPagePolicy(r, query);
  }
  const std::string address = std::string("/acme/photos?invite=") + kInvitation;
  // The stand-in knows no invitation: the page is the same.
  const e2e::CurlReply sent = Post(address, "action=send");
  EXPECT_EQ(sent.status, 200);
  EXPECT_NE(sent.body.find("Jeżeli zaproszenie jest aktywne, kod został wysłany."),
            std::string::npos);

  // No answer is scripted for the verification yet, so this code cannot be accepted. The form
  // comes back with status 200 and a message, not with an error status.
  const e2e::CurlReply wrong = Post(address, "action=verify&code=00000000");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Kod jest nieprawidłowy lub wygasł."), std::string::npos);

  // The grant names the same invitation hash as the share and ends in 240 seconds, which the
  // listing has to show as 4 minutes.
  const publicshares::recipientotp::Grant grant{publicshares::gate::TokenHash(kInvitation), "e1",
                                                base::Time::FromUnix(Now() + 240)};
  links_->authority().Script("/v1/recipient/verify",
                             Json(200, base::json::EncodeCompact(grant).value()));
  const e2e::CurlReply right = Post(address, "action=verify&code=12345678");
  ASSERT_EQ(right.status, 303) << links_->Log("links.log");
  const std::string location = right.header("location");
  // The redirect keeps the invitation and appends the visit, so the visitor can still ask for
  // another code when the visit is no longer good.
  EXPECT_TRUE(location.starts_with(address + "&v=")) << location;
  const e2e::CurlReply list = Get(location);
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("Dostęp wygasa za 4 min."), std::string::npos);
  // A tampered visit with the invitation at hand asks for the code again.
  const e2e::CurlReply tampered = Get(address + "&v=x.y");
  EXPECT_EQ(tampered.status, 200);
  EXPECT_NE(tampered.body.find(kCodeHint), std::string::npos);
}

// At the largest cost the checks overlap: four run at once in the whole
// program, and the guard lets one address run two.
TEST_F(LinksShareAccessE2E, PasswordChecksAtTheLargestCost) {
  Start({"127.0.0.1"});
  Projection share = Share({{Id(1), "a.txt", 3}});
  // 131072 KiB are 128 MiB for each check, with eight passes. That keeps a check busy long enough
  // for the requests to meet; with the cheap default they could finish one after the other and
  // none would be turned away.
  share.PasswordHash = Verifier("sezam", 131072, 8);
  Publish(links_->authority(), share);
  auto at_once = [&](const std::vector<std::string>& addresses) {
    // Sized before any thread starts, so each one writes only its own slot and no lock is needed.
    std::vector<int> statuses(addresses.size());
    std::vector<std::string> retry(addresses.size());
    {
      // The threads are joined when this vector goes out of scope. The inner block ends before the
      // counting, so all results are complete when they are read.
      std::vector<std::jthread> posts;
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        posts.emplace_back([&, i] {
          const e2e::CurlReply r =
              Post("/acme/photos", "password=sezam", {"-H", "X-Forwarded-For: " + addresses[i]});
          statuses[i] = r.status;
          retry[i] = r.header("retry-after");
        });
      }
    }
    std::map<int, int> count;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      ++count[statuses[i]];
      // Requests turned away must name a wait of five seconds. Which of them are turned away is up
      // to chance, so only the numbers of each status are compared.
      if (statuses[i] == 503) {
        EXPECT_EQ(retry[i], "5");
      }
    }
    return count;
  };
  // Five different addresses meet the limit of the whole program: four are checked and one is sent
  // away.
  EXPECT_EQ(at_once({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}),
            (std::map<int, int>{{303, 4}, {503, 1}}));
  // Three requests of one address stay below the program's limit of four, so the one refused shows
  // the limit per address. The first call has ended, so its checks no longer take up places.
  EXPECT_EQ(at_once({"192.0.2.6", "192.0.2.6", "192.0.2.6"}),
            (std::map<int, int>{{303, 2}, {503, 1}}));
}

// A repository of one realm with an open and a password share of it, made
// as the worker makes them, for the built authority to serve.
void PublishInARepository(const std::string& dir) {
  // The third value of a share is its password verifier, and an empty one leaves the share open.
  e2e::PublishRepository(dir, "a.txt", "trzy",
                         {{"0b0b0b0b-0000-4000-8000-000000000001", "wakacje", ""},
                          {"0b0b0b0b-0000-4000-8000-000000000002", "tajne", Verifier("sezam")}});
}

TEST_F(LinksShareAccessE2E, SharesOfARepositoryThroughTheBuiltAuthority) {
  e2e::LinksSettings settings;
  settings.authority_program = TORVEX_PUBLIC_AUTHORITY_PATH;
  settings.mail_program = TORVEX_MAIL_PATH;
  settings.publish = PublishInARepository;
  Start(settings);
  // Start can end early without ending the test, so the pointer is checked before its first use.
  ASSERT_TRUE(links_);
  auto lists_the_file = [&](const std::string& location, const std::string& what) {
    const e2e::CurlReply page = Get(location);
    EXPECT_EQ(page.status, 200) << what << links_->Log("links.log") << links_->Log("authority.log");
    EXPECT_EQ(page.reason, "OK") << what;
    EXPECT_NE(page.body.find(">a.txt<"), std::string::npos) << what;
    EXPECT_NE(page.body.find("udostępnione przez <strong>kasia</strong>"), std::string::npos)
        << what;
    // Equal counts again: no download link may lack its visit.
    EXPECT_EQ(e2e::Occurrences(page.body, "/get/"), e2e::Occurrences(page.body, "?v=")) << what;
  };

  const e2e::CurlReply open = Get("/kasia/wakacje");
  ASSERT_EQ(open.status, 303) << links_->Log("links.log") << links_->Log("authority.log");
  EXPECT_EQ(open.reason, "See Other");
  ASSERT_TRUE(open.header("location").starts_with("/kasia/wakacje?v=")) << open.header("location");
  lists_the_file(open.header("location"), "open");

  const e2e::CurlReply form = Get("/kasia/tajne");
  EXPECT_EQ(form.status, 200) << links_->Log("links.log");
  EXPECT_NE(form.body.find(kPasswordField), std::string::npos);
  const e2e::CurlReply wrong = Post("/kasia/tajne", "password=zle");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_NE(wrong.body.find(kNotFoundText), std::string::npos);
  const e2e::CurlReply right = Post("/kasia/tajne", "password=sezam");
  ASSERT_EQ(right.status, 303) << links_->Log("links.log");
  ASSERT_TRUE(right.header("location").starts_with("/kasia/tajne?v=")) << right.header("location");
  lists_the_file(right.header("location"), "password");
  // An unknown name gives the same status as a wrong password, so guessing does not reveal which
  // shares exist.
  EXPECT_EQ(Get("/kasia/nie-ma").status, 404);
}

// What headless Chromium shows of one page kind; the recipient page in its
// three states.
std::vector<base::json::Value> Browse(const e2e::LinksHarness& links, const std::string& kind,
                                      const std::string& url) {
  base::Result<std::vector<base::json::Value>> pages =
      e2e::BrowseShare(links, TORVEX_SHARE_BROWSER_SCRIPT, TORVEX_TEST_OUTPUT_DIR, kind, url);
  EXPECT_TRUE(pages) << pages.error().text();
  // A failed run gives an empty list after noting the failure, so callers have to check the size
  // before they take a page by index.
  return pages ? std::move(*pages) : std::vector<base::json::Value>{};
}

std::vector<std::string> Strings(const base::json::Value& list) {
  std::vector<std::string> out;
  for (const base::json::Value& v : list.array()) out.push_back(v.string());
  return out;
}

// Meant for pages made by Browse: the `text` member has to be present, as the result of the lookup
// is used directly.
bool Shows(const base::json::Value& page, const std::string& text) {
  return page.find("text")->string().find(text) != std::string::npos;
}

// The page in both colour schemes: the dark palette's custom properties
// reach the body's colours, and both screenshots are kept.
void ExpectBothSchemes(const base::json::Value& page) {
  const std::string name = page.find("name")->string();
  const base::json::Value& light = *page.find("light");
  EXPECT_EQ(light.find("paper")->string(), "#fff") << name;
  EXPECT_EQ(light.find("color")->string(), "rgb(11, 29, 58)") << name;
  EXPECT_EQ(light.find("background")->string(), "rgb(244, 246, 249)") << name;
  const base::json::Value& dark = *page.find("dark");
  // Custom property and computed colour are compared as a pair: #e8edf5 is rgb(232, 237, 245). If
  // the dark property were set but not used by the body, the colour check below would fail.
  EXPECT_EQ(dark.find("paper")->string(), "#0d1420") << name;
  EXPECT_EQ(dark.find("ink")->string(), "#e8edf5") << name;
  EXPECT_EQ(dark.find("color")->string(), "rgb(232, 237, 245)") << name;
  EXPECT_EQ(dark.find("background")->string(), "rgb(21, 32, 51)") << name;
  for (const base::json::Value* shot : {page.find("screenshot"), dark.find("screenshot")}) {
    // A missing screenshot fails the test too, since asking for the size of a file that is not
    // there throws.
    EXPECT_GT(std::filesystem::file_size(shot->string()), 0u) << shot->string();
  }
}

TEST_F(LinksShareAccessE2E, InTheBrowser) {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    // A missing browser is a failure and not a skip, so the test cannot drop out unnoticed.
    ASSERT_EQ(::access(p, X_OK), 0) << p << " missing: scripts/setup installs it";
  }
  Start();
  Projection share = NamedFiles();
  // The share's own colour must reach the page: 0x12, 0xAB and 0x34 are 18, 171 and 52, the accent
  // expected below. The letters are upper case, which must be accepted as well.
  share.Branding.leading_color = "#12AB34";
  Publish(links_->authority(), share);
  const std::string listing = Get("/acme/photos").header("location");
  std::vector<base::json::Value> pages = Browse(*links_, "listing", links_->URL(listing));
  ASSERT_EQ(pages.size(), 1u);
  const base::json::Value& list = pages[0];
  EXPECT_TRUE(list.find("csp")->array().empty());
  ExpectBothSchemes(list);
  EXPECT_EQ(list.find("title")->string(), "photos — pliki do pobrania");
  // Eight files give ten names, because each of the two folders has a row of its own directly
  // before its file. The files inside appear without the folder's name.
  EXPECT_EQ(Strings(*list.find("names")),
            (std::vector<std::string>{"zz", "in.txt", "Żaglówki", "łódka.pdf", "file1a", "File9",
                                      "file9", "file09", "file009", "file10"}));
  for (const std::string& link : Strings(*list.find("links"))) {
    EXPECT_NE(link.find("?v="), std::string::npos) << link;
  }
  // Two links for each file, the name and the download, so sixteen in all.
  EXPECT_EQ(list.find("links")->array().size(), 2 * share.Objects.size());
  EXPECT_EQ(list.find("forms")->number(), "0");
  EXPECT_EQ(list.find("accent")->string(), "rgb(18, 171, 52)");
  // The symbol once, then the word (in both screenshots).
  EXPECT_EQ(list.find("marks")->number(), "1");
  for (const char* text : {"1.5 KB", "—", "co najmniej", "ostatnia wersja:", "01.05.2024"}) {
    EXPECT_TRUE(Shows(list, text)) << text;
  }

  Projection locked = Share({{Id(1), "a.txt", 3}});
  locked.PasswordHash = Verifier("sezam");
  Publish(links_->authority(), locked);
  pages = Browse(*links_, "password", links_->URL("/acme/photos"));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].find("csp")->array().empty());
  EXPECT_TRUE(Shows(pages[0], "Hasło"));
  ExpectBothSchemes(pages[0]);
  // This share sets no colour of its own, so the default accent must appear.
  EXPECT_EQ(pages[0].find("accent")->string(), "rgb(255, 106, 0)");

  Projection invited = Share({{Id(1), "a.txt", 3}});
  invited.Recipients = {{publicshares::gate::TokenHash(kInvitation)}};
  Publish(links_->authority(), invited);
  pages =
      Browse(*links_, "recipient", links_->URL(std::string("/acme/photos?invite=") + kInvitation));
  // The recipient page comes back once for each state, in the order a visitor meets them: asking
  // for a code, after sending, after a wrong code. The texts below are compared by that order.
  ASSERT_EQ(pages.size(), 3u);
  const char* states[] = {kCodeHint, "Jeżeli zaproszenie jest aktywne, kod został wysłany.",
                          "Kod jest nieprawidłowy lub wygasł."};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(pages[i].find("csp")->array().empty()) << i;
    ExpectBothSchemes(pages[i]);
    EXPECT_TRUE(Shows(pages[i], states[i])) << i << ": " << pages[i].find("text")->string();
  }
}

}  // namespace
}  // namespace torvex
