// The link web program's backchannel client as _torvex-links against the
// scripted stand-in authority running as _torvex-state: the socket and its
// directory as the authority keeps them (0660 and 0750, group
// _torvex-public), the fetch places seen from the authority's side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "base/child_testing.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "public-shares/backchannel/client.hpp"
#include "public-shares/storage/space.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/sshd_harness.hpp"

namespace torvex {
namespace {

namespace backchannel = publicshares::backchannel;
namespace authority = publicshares::authority;
namespace channel = publicshares::channel;
using namespace std::chrono_literals;

const authority::ObjectRequest kObject{"cccccccc-0000-4000-8000-000000000001", "abcdefghij012345",
                                       7, "proof"};

// Content-Length follows `headers` directly, so a non-empty `headers` must end each of its lines,
// the last included, with CRLF. The length comes from the body: Answer(404, ..., "{}") announces 2
// bytes.
std::string Answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Only the MD5 text varies: 32 characters pass, as in the held-fetch test, while "short" makes the
// client refuse the metadata. The revision is the 7 that kObject carries. The display name goes as
// unpadded base64url, so the 10 bytes of "raport.pdf" become 14 characters.
std::string FetchAnswer(const std::string& md5) {
  return Answer(200,
                "Content-Type: application/octet-stream\r\nX-Torvex-Cache-Key: " +
                    std::string(64, 'c') + "\r\nX-Torvex-MD5: " + md5 +
                    "\r\nX-Torvex-Revision: 7\r\nX-Torvex-Display-Name: " +
                    base::Base64URLEncode("raport.pdf", base::Padding::kWithout) + "\r\n",
                "bytes");
}

// Counts exact matches only; Seen holds bare route strings.
std::size_t Count(const std::vector<std::string>& seen, const std::string& route) {
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), route));
}

class LinksClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the two accounts";
    ASSERT_TRUE(e2e::EnsureStateAccounts());
    ASSERT_TRUE(e2e::EnsureLinksAccount());
    // The client runs as another account than the one making this directory, so a plain private
    // temporary directory would keep it from the socket.
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("links-client-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    base::Result<std::unique_ptr<e2e::StandInAuthority>> a =
        e2e::StandInAuthority::Start(dir_, TORVEX_LINKS_STANDIN);
    ASSERT_TRUE(a) << a.error().text();
    authority_ = std::move(*a);
  }
  void TearDown() override {
    authority_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `body` with a client of the socket, in a child that has become
  // _torvex-links; its text.
  std::string AsLinks(const std::function<std::string(backchannel::Client&)>& body) {
    const std::string socket = authority_->socket();
    base::Result<base::testing::ChildResult> child = base::testing::RunInChild([&]() -> std::string {
      if (!base::testing::DropToAccount("_torvex-links")) return "drop failed";
      // Made after the drop, so that whatever access it needs is tested with the account's rights
      // and not root's.
      base::Result<backchannel::DialFunc> dial = backchannel::NewUnixDialer(socket);
      if (!dial) return "dialer: " + dial.error().text();
      backchannel::Client client(*dial);
      return body(client);
    });
    EXPECT_TRUE(child) << child.error().text();
    return child ? child->output : "";
  }

  std::string dir_;
  std::unique_ptr<e2e::StandInAuthority> authority_;
};

TEST_F(LinksClientE2E, EntersAcrossTheAccounts) {
  channel::Projection p;
  p.Schema = std::string(channel::kProjectionSchema);
  p.ChannelID = kObject.ChannelID;
  p.Alias = "acme";
  p.Slug = "photos";
  p.State = "active";
  authority::Entry entry;
  entry.Projection = p;
  entry.Revision = 3;
  entry.ZizuzProof = "proof";
  // The entry is encoded by the same JSON code the program uses, and the revision 3 must survive
  // the trip through the socket into the child's text.
  authority_->Script("/v1/entry", Answer(200, "Content-Type: application/json; charset=utf-8\r\n",
                                         base::json::EncodeCompact(entry).value()));
  EXPECT_EQ(AsLinks([](backchannel::Client& c) {
              base::Result<authority::Entry> e = c.Enter(base::Background(), "acme", "photos");
              return e ? "revision " + std::to_string(e->Revision) : e.error().text();
            }),
            "revision 3");
  // One call makes exactly one request, with no probing or retry beside it.
  EXPECT_EQ(authority_->Seen(), std::vector<std::string>{"/v1/entry"});
}

// A fetch that fails on its answer closes it: the place it took is free
// again, so the failures repeat as themselves, never as busy.
TEST_F(LinksClientE2E, AFailedFetchGivesItsPlaceBack) {
  struct Case {
    std::string name, answer, want;
  };
  // A 500 reads to the caller exactly like a 404; of these cases only the 503 comes out as
  // unavailable storage.
  for (const Case& c : std::vector<Case>{
           {"bad metadata", FetchAnswer("short"), "public share backchannel fetch metadata is invalid"},
           {"404", Answer(404, "Content-Type: application/json\r\n", "{}"),
            "public share resource not found"},
           {"500", Answer(500, "Content-Type: application/json\r\n", "{}"),
            "public share resource not found"},
           {"503", Answer(503, "Content-Type: application/json\r\n", "{}"),
            "public download storage unavailable"},
       }) {
    authority_->Script("/v1/fetch", c.answer);
    const std::size_t before = Count(authority_->Seen(), "/v1/fetch");
    EXPECT_EQ(AsLinks([](backchannel::Client& client) {
                std::string out;
                // Three tries on one client, because it holds at most two fetches at a time. If a
                // failure kept its place, the third try would report busy instead of the case's
                // own error.
                for (int i = 0; i < 3; ++i) {
                  base::Result<authority::FetchedLeaf> leaf = client.Fetch(base::Background(), kObject);
                  out += (leaf ? "ok" : leaf.error().text()) + ";";
                }
                return out;
              }),
              c.want + ";" + c.want + ";" + c.want + ";")
        << c.name;
    // Each of the three tries reached the authority, so none was answered by the client alone.
    EXPECT_EQ(Count(authority_->Seen(), "/v1/fetch") - before, 3u) << c.name;
  }
}

TEST_F(LinksClientE2E, AThirdHeldFetchIsUnavailableUnsent) {
  authority_->Script("/v1/fetch", FetchAnswer(std::string(32, 'd')));
  EXPECT_EQ(AsLinks([](backchannel::Client& client) {
              // Both results stay alive with their bodies unclosed, which is what keeps the two
              // places taken.
              base::Result<authority::FetchedLeaf> a = client.Fetch(base::Background(), kObject);
              base::Result<authority::FetchedLeaf> b = client.Fetch(base::Background(), kObject);
              if (!a || !b) return std::string("held fetch failed");
              base::Result<authority::FetchedLeaf> c = client.Fetch(base::Background(), kObject);
              std::string out = c ? "third served" : c.error().text();
              // Callers test for the error's identity, not its words, so the wrapped busy error
              // must still match ErrUnavailable.
              if (!c && c.error().is(publicshares::storage::ErrUnavailable)) out += " (unavailable)";
              (void)a->Body->Close();
              // Closing the first body is enough to free a place, although its result is still in
              // scope and the second fetch is still held.
              base::Result<authority::FetchedLeaf> d = client.Fetch(base::Background(), kObject);
              return out + "; after a close: " + (d ? "served" : d.error().text());
            }),
            "backchannel fetches busy: public download storage unavailable (unavailable); "
            "after a close: served");
  // Four fetches were called and three arrived: the refused one never went out to the authority.
  EXPECT_EQ(authority_->Seen(), std::vector<std::string>(3, "/v1/fetch"));
}

// The same client against the built authority: a share it does not hold is
// not found on every route.
TEST(LinksClientBuiltAuthorityE2E, AnUnknownShareIsNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the two accounts";
  ASSERT_TRUE(e2e::EnsureLinksAccount());
  base::Result<std::string> dir = base::testing::MakeReachableTempDir("links-client-built-");
  ASSERT_TRUE(dir) << dir.error().text();
  {
    // The inner block ends the authority before its directory is removed below.
    base::Result<std::unique_ptr<e2e::BuiltAuthority>> a =
        e2e::BuiltAuthority::Start(*dir, TORVEX_PUBLIC_AUTHORITY_PATH, TORVEX_MAIL_PATH);
    ASSERT_TRUE(a) << a.error().text();
    const std::string socket = (*a)->socket();
    base::Result<base::testing::ChildResult> child = base::testing::RunInChild([&]() -> std::string {
      if (!base::testing::DropToAccount("_torvex-links")) return "drop failed";
      base::Result<backchannel::DialFunc> dial = backchannel::NewUnixDialer(socket);
      if (!dial) return "dialer: " + dial.error().text();
      backchannel::Client client(*dial);
      // Matches by identity, so wrapped errors count too. Any other error shows its full text in
      // the comparison and names the route that went wrong by its position.
      auto named = [](const base::Error& err) {
        return err.is(authority::ErrNotFound) ? std::string("not found") : err.text();
      };
      // The error is read without checking for success first, since no call may succeed for a
      // share the authority does not hold. The order is enter, inspect, check, fetch.
      std::string out = named(client.Enter(base::Background(), "acme", "photos").error());
      out += "; " + named(client.Inspect("acme", "photos").error());
      out += "; " + named(client.Check(base::Background(), kObject).error());
      out += "; " + named(client.Fetch(base::Background(), kObject).error());
      return out;
    });
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->output, "not found; not found; not found; not found") << (*a)->Log();
  }
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex
