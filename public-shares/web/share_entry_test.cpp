/*
 * Tests the way from a share address to a visit and what that visit then opens. A fixture joins a
 * handler, a scripted backend, an abuse guard and a clock the tests can move; most requests go
 * through the whole handler, while some tests call the password step or visit functions directly.
 * The backend keeps each published revision, so a test can mint a visit at one revision, publish
 * another and see whether the visit follows, stays or is refused. Check places belong to the
 * process, so a test that takes them must give them back.
 */
#include "public-shares/web/share_entry.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/gate/password.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/visits/subject.hpp"
#include "public-shares/visits/visit.hpp"
#include "public-shares/web/password_check_slot.hpp"
#include "public-shares/web/recorder_testing.hpp"
#include "public-shares/web/step_form.hpp"
#include "public-shares/web/visit_flow.hpp"

namespace torvex::publicshares::web {
namespace {

// Signs the fixture's visits; RefusedVisits signs with a different key of the same length to get a
// foreign token.
const std::string kKey(32, 'k');
constexpr std::string_view kPassword = "sesame";
constexpr std::string_view kInvitation = "invitation-token-1";

// The cheapest verifier the gate accepts, made once by libargon2.
const std::string& Verifier() {
  // A function static, so the hash is computed on the first call and shared by the tests after it.
  static const std::string encoded = [] {
    const std::string salt(16, 's');
    // One pass over 8192 KiB in one lane, with a 32-byte hash. The length from libargon2 has room
    // for the closing NUL.
    std::string out(argon2_encodedlen(1, 8192, 1, salt.size(), 32, Argon2_id), '\0');
    const int rc = argon2id_hash_encoded(1, 8192, 1, kPassword.data(), kPassword.size(),
                                         salt.data(), salt.size(), 32, out.data(), out.size());
    EXPECT_EQ(rc, ARGON2_OK);
    // Drops that NUL and whatever follows, leaving just the encoded text.
    out.resize(out.find('\0'));
    return out;
  }();
  return encoded;
}

// Answers from what the test put in; Enter gives the latest revision.
class ScriptedBackend final : public Backend {
 public:
  // What Inspect returns, and what the tests verify tokens against.
  channel::Projection current = channel::testShare();
  // Older revisions stay here after a new publish, so InspectAt can still serve a visit pinned to
  // one of them.
  std::map<std::int64_t, channel::Projection> revisions;
  std::int64_t latest = 0;  // 0: Enter fails
  // Fails until a test puts a grant in, so a code is refused by default.
  base::Result<recipientotp::Grant> grant = base::Fail(base::Error::New("wrong code"));
  // Mutable because the backend's methods are const, yet the tests need to count the calls.
  mutable std::atomic<int> enters{0}, sends{0}, verifies{0};
  mutable std::string last_code;

  void publish(std::int64_t revision, channel::Projection p) {
    // The copy has to come before the move in the next line, which empties `p`.
    revisions[revision] = p;
    current = std::move(p);
    latest = revision;
  }

  base::Result<authority::ObjectPermit> Check(const base::Context&,
                                              const authority::ObjectRequest&) const override {
    return base::Fail(base::Error::New("refused"));
  }
  base::Result<authority::Entry> Enter(const base::Context&, const std::string& alias,
                                       const std::string& slug) const override {
    ++enters;
    if (latest == 0 || !ours(alias, slug)) return base::Fail(base::Error::New("no share"));
    // The proof is spelled from the revision, the same way as in Fixture::mint, so minted claims
    // match an entry answer.
    return authority::Entry{revisions.at(latest), latest, "proof-" + std::to_string(latest)};
  }
  base::Result<authority::FetchedLeaf> Fetch(const base::Context&,
                                             const authority::ObjectRequest&) const override {
    return base::Fail(base::Error::New("refused"));
  }
  base::Result<channel::Projection> Inspect(const std::string& alias,
                                            const std::string& slug) const override {
    if (!ours(alias, slug)) return base::Fail(base::Error::New("no share"));
    return current;
  }
  base::Result<channel::UploadProjection> InspectUpload(const std::string&,
                                                        const std::string&) const override {
    return base::Fail(base::Error::New("no channel"));
  }
  base::Error RequestRecipientOTP(const base::Context&,
                                  const recipientotp::Request&) const override {
    // Counts the call and then fails, which lets the tests show that the failure never reaches the
    // page.
    ++sends;
    return base::Error::New("unknown invitation");
  }
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context&, const recipientotp::VerifyRequest& request) const override {
    ++verifies;
    // The code isn't judged here; it is kept for the test to compare, and the scripted grant
    // decides the result.
    last_code = request.Code;
    return grant;
  }
  base::Result<channel::Projection> InspectAt(const base::Context&, const std::string& alias,
                                              const std::string& slug,
                                              std::int64_t revision) const override {
    const auto it = revisions.find(revision);
    // A revision that was never published fails like a withdrawn one.
    if (!ours(alias, slug) || it == revisions.end()) return base::Fail(base::Error::New("gone"));
    return it->second;
  }
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context&, const authority::UploadStatusRequest&) const override {
    return base::Fail(base::Error::New("no channel"));
  }

 private:
  static bool ours(const std::string& alias, const std::string& slug) {
    return alias == "acme" && slug == "photos";
  }
};

channel::Projection PasswordShare() {
  channel::Projection p = channel::testShare();
  p.PasswordHash = Verifier();
  return p;
}

channel::Projection RecipientShare() {
  channel::Projection p = channel::testShare();
  // The share holds the hash of the invitation, while the tests send the invitation itself.
  p.Recipients = {{gate::TokenHash(kInvitation)}};
  return p;
}

// `body` as the request's URL-encoded form.
void PostForm(base::HTTPRequest& r, std::string body) {
  setBody(r, "application/x-www-form-urlencoded", std::move(body));
}

// The guard and the handler read the clock through `this`, so changing `clock` moves time for
// both. For the same reason a fixture must stay where it was built and not be copied.
struct Fixture {
  base::Time clock = base::Time::FromUnix(1'800'000'000);
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  Handler h;

  explicit Fixture(channel::Projection share = channel::testShare()) {
    auto guard = abuse::Guard::New({}, [this] { return clock; });
    EXPECT_TRUE(guard);
    h.Abuse = std::move(*guard);
    h.Backend = backend;
    h.VisitKey = kKey;
    h.Now = [this] { return clock; };
    // Revision 7 is the start for each test; mint pins to it by default, and later publishes use
    // 8.
    backend->publish(7, std::move(share));
  }

  Recorder serve(std::string method, const std::string& target, std::string body = "",
                 std::string remote = "192.0.2.10") {
    Recorder w;
    base::HTTPRequest r = testRequest(std::move(method), target, std::move(remote));
    // An empty body sets no content type and no reader, so such a POST arrives without a form.
    if (!body.empty()) PostForm(r, std::move(body));
    h.ServeHTTP(w, r);
    return w;
  }

  // A visit of the share as minted now, pinned at `revision`.
  std::string mint(std::string subject, std::int64_t revision = 7,
                   base::Duration lifetime = std::chrono::hours(1),
                   const std::string& key = kKey) const {
    // Takes the channel from the current share but the revision from the caller, so a token can be
    // pinned to a revision other than the latest. A lifetime of zero gives a token that ends right
    // now.
    const visits::visit claims{1,
                               backend->current.ChannelID,
                               revision,
                               "proof-" + std::to_string(revision),
                               std::move(subject),
                               clock.add(lifetime).unix_seconds()};
    return *visits::signVisit(key, claims);
  }
};

bool Has(const Recorder& w, std::string_view text) {
  return w.body.find(text) != std::string::npos;
}
// Page checks look for one telling piece of text along with the status, as several different pages
// answer 200.
bool IsPasswordPage(const Recorder& w) { return w.status == 200 && Has(w, "name=\"password\""); }
bool IsRecipientPage(const Recorder& w) {
  return w.status == 200 && Has(w, "Dostęp wymaga jednorazowego kodu");
}
bool IsNotFound(const Recorder& w) { return w.status == 404 && Has(w, "Przestrzeń niedostępna"); }
bool IsListing(const Recorder& w) {
  return w.status == 200 && Has(w, " — pliki do pobrania</title>");
}

// The `v` of a redirect to a share address.
std::string TokenOf(const Recorder& w) {
  const std::string location = w.sent.Get("Location");
  const auto q = location.find('?');
  if (q == std::string::npos) return {};
  // Parsing undoes the query escapes, so the result is the token as signed and must be escaped
  // again before it goes into an address.
  auto query = base::ParseQuery(location.substr(q + 1));
  if (!query || !query->contains("v")) return {};
  return query->at("v").front();
}

// An open share asks for nothing, so GET and POST both mint at once. The token is then used for a
// second request to show that it really opens the listing.
TEST(ShareEntryTest, OpenShareRedirectsWithAVisitThatLists) {
  Fixture f;
  for (std::string method : {"GET", "POST"}) {
    Recorder w = f.serve(method, "/acme/photos");
    ASSERT_EQ(w.status, 303) << method;
    const std::string token = TokenOf(w);
    EXPECT_EQ(w.sent.Get("Location"), "/acme/photos?v=" + base::QueryEscape(token));
    auto claims = visits::verifyVisit(kKey, token, f.backend->current, f.clock);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->Subject, "open");
    EXPECT_EQ(claims->Revision, 7);
    EXPECT_EQ(claims->ZizuzProof, "proof-7");
    // The 3600 seconds are kVisitLifetime, counted from the fixture's clock.
    EXPECT_EQ(claims->ExpiresAt, f.clock.unix_seconds() + 3600);

    Recorder list = f.serve("GET", "/acme/photos?v=" + base::QueryEscape(token));
    EXPECT_TRUE(IsListing(list));
    EXPECT_TRUE(Has(list, "href=\"/acme/photos/get/abcdefghij012345?v="));
    // An open visit has no deadline to tell.
    EXPECT_FALSE(Has(list, "session-notice\""));
  }
  // HEAD and PUT fall outside the two methods an entry accepts.
  EXPECT_TRUE(IsNotFound(f.serve("HEAD", "/acme/photos")));
  EXPECT_TRUE(IsNotFound(f.serve("PUT", "/acme/photos")));
}

TEST(ShareEntryTest, UnknownAddressIsNotFound) {
  Fixture f;
  // Both lookups fail here: Enter doesn't know the slug, and the backend has no upload channel to
  // fall back on.
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/other")));
}

TEST(ShareEntryTest, PasswordShare) {
  Fixture f(PasswordShare());
  EXPECT_TRUE(IsPasswordPage(f.serve("GET", "/acme/photos")));
  EXPECT_TRUE(IsNotFound(f.serve("POST", "/acme/photos", "password=wrong")));
  // The password counts only from the form, never from the query.
  EXPECT_TRUE(IsNotFound(f.serve("POST", "/acme/photos?password=sesame", "x=1")));
  Recorder w = f.serve("POST", "/acme/photos", "password=sesame");
  ASSERT_EQ(w.status, 303);
  auto claims = visits::verifyVisit(kKey, TokenOf(w), f.backend->current, f.clock);
  ASSERT_TRUE(claims);
  // The subject is derived from the share's policy, so this visit differs from the "open" one of a
  // share without a password.
  EXPECT_EQ(claims->Subject, visits::policySubject(PasswordShare()));
  Recorder list = f.serve("GET", w.sent.Get("Location"));
  EXPECT_TRUE(IsListing(list));
  // A fresh visit of 3600 seconds shows as 60 minutes.
  EXPECT_TRUE(Has(list, "Dostęp wygasa za 60 min."));
  EXPECT_TRUE(Has(list, "session-track"));
}

TEST(ShareEntryTest, OversizedOrMalformedFormIsNotFound) {
  for (channel::Projection share : {PasswordShare(), RecipientShare()}) {
    Fixture f(share);
    // The invitation is needed so that the recipient share gets as far as reading the form;
    // without one it would be refused earlier and prove nothing.
    const std::string target = "/acme/photos?invite=" + std::string(kInvitation);
    // The padding alone is kMaxStepForm bytes, so with the other fields the body is over the limit
    // although the password is right.
    EXPECT_TRUE(IsNotFound(f.serve(
        "POST", target, "password=sesame&action=send&x=" + std::string(kMaxStepForm, 'a'))));
    EXPECT_TRUE(IsNotFound(f.serve("POST", target, "password=%zz&action=send")));
    // The form asked for a code, but it was refused before its action was read.
    EXPECT_EQ(f.backend->sends, 0);
  }
}

TEST(PasswordStepTest, GetRunsNoPasswordCheck) {
  Fixture f(PasswordShare());
  std::atomic<int> checks{0};
  // Calls the step directly, because the handler builds its own step and would not use the
  // counting function set below.
  passwordStep step(f.h);
  step.authorize = [&](const channel::Projection& p, std::string_view pw) {
    ++checks;
    return gate::Authorize(p, pw);
  };
  const authority::Entry entry{PasswordShare(), 7, "proof-7"};
  Recorder get;
  base::HTTPRequest r = testRequest("GET", "/acme/photos");
  step.serve(get, r, "acme", "photos", entry);
  EXPECT_TRUE(IsPasswordPage(get));
  EXPECT_EQ(checks, 0);
}

// Holds four checks open inside the authorize function, sends a fifth attempt, then lets the four
// finish and counts the free places.
TEST(PasswordStepTest, FifthConcurrentCheckIsBusyAndEveryPlaceComesBack) {
  Fixture f(PasswordShare());
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  passwordStep step(f.h);
  step.authorize = [&](const channel::Projection& p, std::string_view pw) {
    // The lock guards `inside` and `open`, which the main thread reads and writes too.
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // The wait has a limit, so a failing test ends instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    // Released before hashing, so the checks don't run one after another.
    lock.unlock();
    return gate::Authorize(p, pw);
  };
  const authority::Entry entry{PasswordShare(), 7, "proof-7"};
  auto post = [&](int i) {
    Recorder w;
    // Each attempt has its own address, as the guard would otherwise stop the third one from the
    // same address before it reached a check place.
    base::HTTPRequest r = testRequest("POST", "/acme/photos", "192.0.2." + std::to_string(i));
    PostForm(r, "password=sesame");
    step.serve(w, r, "acme", "photos", entry);
    return w;
  };
  // Sized up front, so each thread writes to its own element and the vector never moves under
  // them.
  std::vector<Recorder> answers(4);
  std::vector<std::jthread> running;
  for (int i = 0; i < 4; ++i) running.emplace_back([&, i] { answers[i] = post(i + 1); });
  {
    std::unique_lock lock(mu);
    // Without this wait the fifth attempt could arrive while a place was still free.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 4; }))
        << "four checks running";
  }
  // Runs on the main thread and must return at once; reaching authorize would leave it waiting for
  // `open`, which is set further down.
  Recorder fifth = post(5);
  EXPECT_EQ(fifth.status, 503);
  EXPECT_EQ(fifth.sent.Get("Retry-After"), "5");
  {
    std::lock_guard lock(mu);
    // Set under the lock, so a thread can't miss the change between testing `open` and going to
    // sleep.
    open = true;
  }
  cv.notify_all();
  // Destroying the threads joins them, so the answers are complete and the places returned before
  // either is read.
  running.clear();
  for (const Recorder& w : answers) EXPECT_EQ(w.status, 303);
  // Takes places until none is left, to count them. The loop stops at 10 in case too many were
  // given back.
  int free = 0;
  while (free < 10 && passwordCheckSlot.try_acquire()) ++free;
  EXPECT_EQ(free, kPasswordChecks);
  // Returns what was just taken; later tests in this process share the same places.
  passwordCheckSlot.release(free);
}

TEST(PasswordStepTest, AttemptsEndingEarlyLeaveTheAddressFree) {
  Fixture f(PasswordShare());
  // Every place taken: each attempt ends before its check, three times over
  // the guard's two concurrent attempts of one address.
  for (int i = 0; i < kPasswordChecks; ++i) ASSERT_TRUE(passwordCheckSlot.try_acquire());
  // Each attempt must be closed with the guard on its way out. If they stayed open, the address
  // would use up its concurrent attempts and the last POST would be busy as well, even with the
  // places free again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.serve("POST", "/acme/photos", "password=sesame").status, 503);
  }
  passwordCheckSlot.release(kPasswordChecks);
  EXPECT_EQ(f.serve("POST", "/acme/photos", "password=sesame").status, 303);
  // The early endings weren't counted as wrong passwords either.
  EXPECT_TRUE(f.h.Abuse->Snapshot().empty());
}

TEST(PasswordStepTest, TwelveFailuresBlockTheAddress) {
  Fixture f(PasswordShare());
  for (int i = 0; i < abuse::kFailuresToBlock; ++i) {
    EXPECT_TRUE(IsNotFound(f.serve("POST", "/acme/photos", "password=wrong")));
  }
  // The right password doesn't help during a block, since the guard is asked before any check.
  Recorder blocked = f.serve("POST", "/acme/photos", "password=sesame");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.sent.Get("Retry-After"), "600");
  // 599 of the 600 seconds have passed, which leaves the "1" expected next.
  f.clock = f.clock.add(std::chrono::seconds(599));
  EXPECT_EQ(f.serve("GET", "/acme/photos").sent.Get("Retry-After"), "1");
  const std::vector<abuse::Ban> bans = f.h.Abuse->Snapshot();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].IP, "192.0.2.10");
  // Another address is untouched.
  EXPECT_EQ(f.serve("POST", "/acme/photos", "password=sesame", "192.0.2.11").status, 303);
}

// The verifier can't be used, so the check fails with an error other than a password mismatch, and
// the attempt is closed as not failed.
TEST(PasswordStepTest, InvalidVerifierIsNotFoundAndNotCounted) {
  channel::Projection share = PasswordShare();
  share.PasswordHash = "$argon2id$v=16$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA";
  Fixture f(share);
  // One more try than it takes to block: if these were counted, the last answer would be 429
  // instead of not found.
  for (int i = 0; i < abuse::kFailuresToBlock + 1; ++i) {
    EXPECT_TRUE(IsNotFound(f.serve("POST", "/acme/photos", "password=x")));
  }
  EXPECT_TRUE(f.h.Abuse->Snapshot().empty());
}

TEST(RecipientStepTest, InvitationFromInviteOrToken) {
  Fixture f(RecipientShare());
  // With no invitation in the address, not even the code page is shown.
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/photos")));
  // "invite" wins over "token", but an empty "invite" falls back to "token".
  for (const std::string& query :
       {"?invite=" + std::string(kInvitation), "?token=" + std::string(kInvitation),
        "?invite=" + std::string(kInvitation) + "&token=other",
        "?invite=&token=" + std::string(kInvitation)}) {
    EXPECT_TRUE(IsRecipientPage(f.serve("GET", "/acme/photos" + query))) << query;
  }
  // A form with an unknown action or with none at all is refused; a code alone doesn't start the
  // check.
  EXPECT_TRUE(IsNotFound(f.serve("POST", "/acme/photos?invite=x", "action=other")));
  EXPECT_TRUE(IsNotFound(f.serve("POST", "/acme/photos?invite=x", "code=12345678")));
}

TEST(RecipientStepTest, SendShowsTheSamePageForAnyInvitation) {
  Fixture f(RecipientShare());
  for (std::string_view invitation : {kInvitation, std::string_view("unknown")}) {
    // The backend fails for both invitations, and the page must say the same each time.
    Recorder w = f.serve("POST", "/acme/photos?invite=" + std::string(invitation), "action=send");
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(Has(w, "Jeżeli zaproszenie jest aktywne, kod został wysłany."));
  }
  // Both requests reached the backend, so the equal pages don't come from skipping the call.
  EXPECT_EQ(f.backend->sends, 2);
}

// A grant must end after now and at most 300 seconds later: 300 is accepted, 301 and 0 are not. It
// must also carry an epoch and the hash of the invitation in the address.
TEST(RecipientStepTest, GrantWindow) {
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  struct Case {
    std::string name;
    std::string invitation_hash;
    std::string epoch;
    std::int64_t ends_in;  // seconds after now
    bool accepted;
  } cases[] = {
      {"300 s", gate::TokenHash(kInvitation), "e1", 300, true},
      {"4 min", gate::TokenHash(kInvitation), "e1", 240, true},
      {"301 s", gate::TokenHash(kInvitation), "e1", 301, false},
      {"now", gate::TokenHash(kInvitation), "e1", 0, false},
      {"expired", gate::TokenHash(kInvitation), "e1", -5, false},
      {"no epoch", gate::TokenHash(kInvitation), "", 120, false},
      {"another invitation", gate::TokenHash("someone-else"), "e1", 120, false},
  };
  for (const Case& c : cases) {
    Fixture f(RecipientShare());
    // The same instant the grant's end is counted from, so `ends_in` is exactly the time left.
    f.clock = now;
    f.backend->grant =
        recipientotp::Grant{c.invitation_hash, c.epoch, now.add(std::chrono::seconds(c.ends_in))};
    const std::string target = "/acme/photos?invite=" + std::string(kInvitation);
    Recorder w = f.serve("POST", target, "action=verify&code=12345678");
    // Checked for refused cases too, since the code is sent on before the grant is judged.
    EXPECT_EQ(f.backend->last_code, "12345678");
    // A refused grant shows the code page again with a message rather than not found, so the
    // visitor can try once more.
    if (!c.accepted) {
      EXPECT_EQ(w.status, 200) << c.name;
      EXPECT_TRUE(Has(w, "Kod jest nieprawidłowy lub wygasł.")) << c.name;
      continue;
    }
    ASSERT_EQ(w.status, 303) << c.name;
    const std::string token = TokenOf(w);
    EXPECT_EQ(w.sent.Get("Location"),
              "/acme/photos?invite=" + std::string(kInvitation) + "&v=" + base::QueryEscape(token));
    auto claims = visits::verifyVisit(kKey, token, f.backend->current, now);
    ASSERT_TRUE(claims) << c.name;
    EXPECT_EQ(claims->Subject, "recipient:" + gate::TokenHash(kInvitation) + ":e1");
    // The visit takes its end from the grant: 240 seconds here, not an hour.
    EXPECT_EQ(claims->ExpiresAt, now.unix_seconds() + c.ends_in);
    Recorder list = f.serve("GET", w.sent.Get("Location"));
    EXPECT_TRUE(IsListing(list)) << c.name;
    // 240 seconds show as 4 minutes.
    if (c.ends_in == 240) {
      EXPECT_TRUE(Has(list, "Dostęp wygasa za 4 min."));
    }
  }
}

TEST(VisitTest, RefusedVisits) {
  Fixture f(PasswordShare());
  const std::string subject = visits::policySubject(PasswordShare());
  // Expired: the password step again.
  const std::string expired = f.mint(subject, 7, std::chrono::seconds(0));
  // Unlike the refusals below, an expired visit leads back to the form, so the visitor can simply
  // enter the password again.
  EXPECT_TRUE(IsPasswordPage(f.serve("GET", "/acme/photos?v=" + expired)));
  // Tampered, or another key's: not found.
  std::string tampered = f.mint(subject);
  // Picks a letter that differs from the present one, so the token is sure to change.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/photos?v=" + tampered)));
  EXPECT_TRUE(IsNotFound(f.serve(
      "GET", "/acme/photos?v=" + f.mint(subject, 7, std::chrono::hours(1), std::string(32, 'x')))));
  // A pinned revision the authority no longer has.
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/photos?v=" + f.mint(subject, 6))));
  // The same subject and key at revision 7 do list, so the refusals above come from the one thing
  // each of them changed.
  EXPECT_TRUE(IsListing(f.serve("GET", "/acme/photos?v=" + f.mint(subject))));
}

TEST(VisitTest, MacInUpperCaseListsLikeTheMintedSpelling) {
  Fixture f(PasswordShare());
  const std::string sound = f.mint(visits::policySubject(PasswordShare()));
  const std::size_t dot = sound.find('.');
  // Only the part after the dot is changed; the claims before it keep their case.
  const std::string shouted = sound.substr(0, dot + 1) + base::ToUpperASCII(sound.substr(dot + 1));
  // A MAC made of digits alone would look the same in upper case, and the test would prove
  // nothing.
  ASSERT_NE(shouted, sound);
  const Recorder minted = f.serve("GET", "/acme/photos?v=" + sound);
  const Recorder upper = f.serve("GET", "/acme/photos?v=" + shouted);
  ASSERT_TRUE(IsListing(minted));
  EXPECT_EQ(upper.status, minted.status);
  // Equal bodies mean that the spelling the visitor sent leaves no trace in the page.
  EXPECT_EQ(upper.body, minted.body);
  // Still checked: one digit changed is refused in upper case too.
  std::string changed = shouted;
  // Always swaps in a different digit, so the MAC can't match by chance.
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/photos?v=" + changed)));
}

TEST(VisitTest, TamperedVisitOnARecipientShareWithAnInvitationAsksForTheCode) {
  Fixture f(RecipientShare());
  // "x.y" is no valid visit, but the invitation beside it is enough to start over with the code;
  // without one the answer is not found.
  EXPECT_TRUE(IsRecipientPage(
      f.serve("GET", "/acme/photos?invite=" + std::string(kInvitation) + "&v=x.y")));
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/photos?v=x.y")));
}

TEST(VisitTest, OpenShareThatGainedAPassword) {
  Fixture f;
  const std::string token = f.mint("open");
  EXPECT_TRUE(IsListing(f.serve("GET", "/acme/photos?v=" + token)));
  // The token still has its time and signature, but its "open" subject no longer fits a share with
  // a password.
  f.backend->publish(8, PasswordShare());
  EXPECT_TRUE(IsNotFound(f.serve("GET", "/acme/photos?v=" + token)));
  // Without the old token the address starts the password step as usual.
  EXPECT_TRUE(IsPasswordPage(f.serve("GET", "/acme/photos")));
}

TEST(VisitTest, FollowingShareMovesToTheLatestRevision) {
  Fixture f;
  const std::string token = f.mint("open");
  channel::Projection latest = channel::testShare();
  // Replaces the object list, so the file names on the page tell which revision was served.
  latest.Objects = {{"zzzzzzzzzz012345", "new.txt", 10}};
  f.backend->publish(8, latest);
  Recorder w = f.serve("GET", "/acme/photos?v=" + token);
  ASSERT_TRUE(IsListing(w));
  EXPECT_TRUE(Has(w, ">new.txt<"));
  EXPECT_FALSE(Has(w, ">a.txt<"));
  // The old token may not stand in the links, as it is still pinned to revision 7.
  EXPECT_FALSE(Has(w, "?v=" + base::QueryEscape(token) + "\""));
  EXPECT_TRUE(Has(w, ">ostatnia wersja:<"));
}

TEST(VisitTest, DoNotFollowShareKeepsItsRevisionAndToken) {
  channel::Projection pinned = channel::testShare();
  // Set on both revisions, because `latest` is copied from this share below.
  pinned.DoNotFollow = 7;
  Fixture f(pinned);
  const std::string token = f.mint("open");
  channel::Projection latest = pinned;
  latest.Objects = {{"zzzzzzzzzz012345", "new.txt", 10}};
  f.backend->publish(8, latest);
  Recorder w = f.serve("GET", "/acme/photos?v=" + token);
  ASSERT_TRUE(IsListing(w));
  EXPECT_TRUE(Has(w, ">a.txt<"));
  // The links carry the very token that came in; nothing was minted anew.
  EXPECT_TRUE(Has(w, "/acme/photos/get/abcdefghij012345?v=" + base::QueryEscape(token) + "\""));
  EXPECT_TRUE(Has(w, ">opublikowano<"));
}

TEST(VisitTest, SelectionNoticeOnlyWhenAsked) {
  Fixture f;
  const std::string token = f.mint("open");
  // Without bundles the notice has no form to stand in.
  EXPECT_FALSE(Has(f.serve("GET", "/acme/photos?notice=select&v=" + token), "Najpierw zaznacz"));
}

TEST(VisitTest, WithdrawnObject) {
  Fixture f;
  // These claims stay pinned to revision 7 while the share moves on to 8.
  const auto claims = *visits::verifyVisit(kKey, f.mint("open"), f.backend->current, f.clock);
  channel::Projection latest = channel::testShare();
  latest.Objects = {{"zzzzzzzzzz012345", "new.txt", 10}};
  f.backend->publish(8, latest);

  Recorder gone;
  base::HTTPRequest r = testRequest("GET", "/acme/photos/get/abcdefghij012345");
  // The object is absent from revision 8, so the visitor gets the current listing with an
  // explanation instead of a bare not found.
  explainWithdrawnObject(f.h, gone, r, "acme", "photos", "abcdefghij012345", claims);
  ASSERT_TRUE(IsListing(gone));
  EXPECT_TRUE(Has(gone,
                  "Ten plik nie jest już częścią tego udostępnienia. Poniżej aktualna "
                  "zawartość."));
  EXPECT_TRUE(Has(gone, ">new.txt<"));

  Recorder moved;
  // This object does exist in revision 8, so the visitor is sent on to the file with a visit for
  // that revision.
  explainWithdrawnObject(f.h, moved, r, "acme", "photos", "zzzzzzzzzz012345", claims);
  ASSERT_EQ(moved.status, 303);
  const std::string location = moved.sent.Get("Location");
  EXPECT_TRUE(location.starts_with("/acme/photos/file/zzzzzzzzzz012345?v=")) << location;
  auto query = base::ParseQuery(location.substr(location.find('?') + 1));
  ASSERT_TRUE(query);
  auto fresh_claims =
      visits::verifyVisit(kKey, firstValue(*query, "v"), f.backend->current, f.clock);
  ASSERT_TRUE(fresh_claims);
  EXPECT_EQ(fresh_claims->Revision, 8);
  // Moving to a newer revision doesn't prolong the visit.
  EXPECT_EQ(fresh_claims->ExpiresAt, claims.ExpiresAt);

  // Only Enter looks at this value; Inspect and InspectAt would still answer.
  f.backend->latest = 0;  // the authority refuses
  Recorder refused;
  explainWithdrawnObject(f.h, refused, r, "acme", "photos", "zzzzzzzzzz012345", claims);
  EXPECT_TRUE(IsNotFound(refused));
}

TEST(VisitTest, CurrentVisitOfARequest) {
  Fixture f;
  const std::string token = f.mint("open");
  currentVisitState v =
      currentVisit(f.h, testRequest("GET", "/acme/photos/file/x?v=" + token), "acme", "photos");
  EXPECT_TRUE(v.Established);
  EXPECT_EQ(v.Token, token);
  EXPECT_EQ(v.Claims.Revision, 7);
  EXPECT_FALSE(
      currentVisit(f.h, testRequest("GET", "/acme/photos/file/x"), "acme", "photos").Established);
  // The token is sound, but it is presented under a slug the backend doesn't know, so no visit is
  // established.
  EXPECT_FALSE(
      currentVisit(f.h, testRequest("GET", "/acme/photos/file/x?v=" + token), "acme", "other")
          .Established);
}

}  // namespace
}  // namespace torvex::publicshares::web
