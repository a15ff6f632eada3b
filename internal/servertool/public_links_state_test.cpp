/*
 * Runs the public links request end to end against a test server and share channels written by the
 * real store. The fixture sets up two realms and three links, one of which belongs to a repository
 * that the client's realm sees only by grant. Tests send request text through Query, and Links
 * also decodes a successful answer. They cover which links are listed, how known versions shorten
 * the list of changes, how bad or oversized requests are refused, and what a server with shares
 * switched off replies.
 */
#include "internal/servertool/public_links_state.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "internal/servertool/serving_state_testing.hpp"
#include "pkg/publicstate/build.hpp"
#include "pkg/repoworker/public_share_service.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;
using namespace servingstate_testing;

constexpr char kLinkA[] = "cccccccc-0000-4000-8000-00000000000a";
constexpr char kLinkB[] = "cccccccc-0000-4000-8000-00000000000b";
constexpr char kLinkGranted[] = "cccccccc-0000-4000-8000-00000000000c";

// Share channels written by the channel store itself: two on the realm's
// own repository, one on the repository it sees only through a grant.
class PublicLinksTest : public ServingStateTest {
 protected:
  void Configure(serverconfig::File& f) override {
    // Read when the configuration is made, so a derived fixture has to set enabled_ in its
    // constructor; changing it in a test body would be too late.
    f.PublicShares.Enabled = enabled_;
    f.PublicShares.BaseURL = "https://share.example.org/";
    f.PublicShares.StateRoot = server_.dir() + "/public-state";
    f.PublicShares.ZizuzKeyFile = server_.dir() + "/zizuz.key";
    f.PublicShares.AuthorityStagingRoot = server_.dir() + "/staging";
    f.PublicShares.BackchannelNetwork = "unix";
    f.PublicShares.BackchannelAddress = server_.dir() + "/backchannel.sock";
  }

  void SetUp() override {
    // Comes first because the lines below need the server's directories and working copy.
    ServingStateTest::SetUp();
    repoworker::testing::AuthorityRecords records(server_.config.ServiceWorkingCopy);
    records.Realm(kRealm, "acme");
    records.Realm(kOtherRealm, "beta");
    records.Grant(kGranted, kOtherRealm, kRealm, "rw", "active");
    repoworker::ServicePublisher publisher;
    publisher.ServiceWC = server_.config.ServiceWorkingCopy;
    store_.Root = server_.dir() + "/public-state";
    store_.Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
    store_.TokenKey = std::string(32, 'k');
    // The link ending in b is created before the one ending in a, so the order checked later
    // cannot come from creation order.
    Share(kLinkB, kRealm, kRepo, "photos", {"ann@example.org"});
    Share(kLinkA, kRealm, kRepo, "plans", {});
    Share(kLinkGranted, kOtherRealm, kGranted, "theirs", {});
  }

  // The ampersand in the message and the angle brackets in the object name are there for the
  // output checks. A failed assertion here leaves only this helper, not the test that called it.
  void Share(const std::string& channel, const std::string& realm, const std::string& repo,
             const std::string& slug, std::vector<std::string> recipients) {
    publicshares::manifest::Share d;
    d.InvitationMessage = "Hello & welcome";
    d.OwnerRealm = realm;
    d.RepoID = repo;
    d.SourceRoot = ".";
    d.Slug = slug;
    d.Recipients = std::move(recipients);
    d.Objects = {{"0123456789abcdef" + slug, "a b.txt", "A <b>.txt", 2}};
    base::Result<publicshares::channel::Issued<publicshares::channel::Record>> made =
        store_.Create(channel, realm, d);
    ASSERT_TRUE(made) << made.error().text();
  }

  // On a non-zero status the returned response is merely default-constructed, so callers have to
  // assert the status before they look at it. The line feed checked here is added outside
  // publicLinksState, whose own text ends without one.
  publicstate::Response Links(const std::string& request, Answer* answer) {
    *answer = Query(request);
    publicstate::Response response;
    if (answer->status == 0) {
      EXPECT_EQ(answer->out.back(), '\n');
      EXPECT_FALSE(base::json::Decode(answer->out, response)) << answer->out;
    }
    return response;
  }

  bool enabled_ = true;
  publicshares::channel::Store store_;
};

TEST_F(PublicLinksTest, VersionsChangesAndTheRealmsOwnLinks) {
  Answer a;
  publicstate::Response first = Links(R"({"schema":"torvex.public-links-state/v1"})", &a);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(first.binding, (publicstate::Binding{"files-example", kClient, kRealm}));
  // With no known versions sent, the base is the hash of an empty JSON object, not of an empty
  // string.
  EXPECT_EQ(first.base, base::Sha256Hex("{}"));
  EXPECT_TRUE(first.complete);
  // The granted repository's link is not the realm's.
  ASSERT_EQ(first.versions.size(), 2u);
  EXPECT_FALSE(first.versions.contains(kLinkGranted));
  ASSERT_EQ(first.changes.size(), 2u);
  EXPECT_EQ(first.changes[0].share.channel_id, kLinkA);
  EXPECT_EQ(first.changes[1].share.channel_id, kLinkB);

  // Each item's share is the control summary as it stands, without the
  // invitation message, under the view's display name.
  repoworker::ChannelPublicShareService service{
      "https://share.example.org/",
      std::make_shared<publicshares::channel::Store>()};
  service.Channels->Root = store_.Root;
  service.Channels->Authority = store_.Authority;
  base::Result<std::vector<control::v1::PublicShareSummary>> summaries =
      service.ListOwnedRepositories(base::Background(), kRealm, {kRepo});
  ASSERT_TRUE(summaries) << summaries.error().text();
  ASSERT_EQ(summaries->size(), 2u);
  for (control::v1::PublicShareSummary summary : *summaries) {
    // Shows that the stored summary really has a message. Without this, its absence from the
    // answer would prove nothing about the clearing.
    EXPECT_EQ(summary.invitation_message, "Hello & welcome");
    summary.invitation_message.clear();
    // Relies on the order asserted above: the link ending in a is at index 0 and the one ending in
    // b at 1.
    const publicstate::Item& item =
        first.changes[summary.channel_id == kLinkA ? 0 : 1];
    EXPECT_EQ(item.share, summary);
    EXPECT_EQ(item.repo_display_name, "Docs");
    EXPECT_EQ(first.versions.at(summary.channel_id),
              *publicstate::itemVersion(first.binding, item));
  }
  EXPECT_EQ(first.changes[1].share.public_url, "https://share.example.org/acme/photos");
  EXPECT_EQ(a.out.find("Hello"), std::string::npos);
  // The object name A <b>.txt must leave with its angle brackets written as JSON unicode escapes,
  // not as raw characters.
  EXPECT_NE(a.out.find("A \\u003cb\\u003e.txt"), std::string::npos) << a.out;

  // Sending back the versions: nothing changed.
  publicstate::Request known{std::string(publicstate::kSchema), first.versions};
  Answer b;
  publicstate::Response same = Links(*base::json::EncodeCompact(known), &b);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(same.changes.empty());
  EXPECT_EQ(same.versions, first.versions);
  EXPECT_EQ(same.base, *publicstate::knownBase(first.versions));
  EXPECT_NE(b.out.find("\"changes\":[]"), std::string::npos);

  // An upper-case version comes back in the changes.
  for (char& c : known.known[kLinkB]) c = static_cast<char>(std::toupper(c));
  Answer c;
  publicstate::Response upper = Links(*base::json::EncodeCompact(known), &c);
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(upper.changes.size(), 1u);
  EXPECT_EQ(upper.changes[0].share.channel_id, kLinkB);
}

TEST_F(PublicLinksTest, RequestFaultsAndLimits) {
  // An empty err means that only the message prefix is checked. The last case joins the 41-byte
  // request to 1048536 spaces, 1048577 bytes in all, which is one byte over the limit.
  struct Case {
    std::string request;
    int status;
    std::string err;
  } cases[] = {
      {R"({"schema":"torvex.public-links-state/v1","known":{"x":"y"}})", 65,
       "public link state request: invalid public link state request\n"},
      // The schema is read only from one whole value: this is no link request.
      {R"({"schema":"torvex.public-links-state/v1"} {})", 65,
       "serving-state request parse: reservation protocol: unexpected data after the JSON "
       "value\n"},
      {R"({"schema":"torvex.public-links-state/v1","extra":true})", 65, ""},
      {R"({"schema":"torvex.public-links-state/v1"})" + std::string(1048577 - 41, ' '), 65,
       "torvex-serving-state: request exceeds size limit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    Answer a = Query(c.request);
    EXPECT_EQ(a.status, c.status) << a.err;
    if (c.err.empty()) {
      EXPECT_TRUE(a.err.starts_with("public link state request: ")) << a.err;
    } else {
      EXPECT_EQ(a.err, c.err);
    }
    EXPECT_TRUE(a.out.empty());
  }
  // 1 MiB exactly is a request.
  std::string padded = R"({"schema":"torvex.public-links-state/v1"})";
  // Adds 1048535 spaces to the 41 bytes, landing exactly on the limit, so together with the last
  // case above both sides of the boundary are tested.
  padded += std::string(1048576 - padded.size(), ' ');
  Answer a = Query(padded);
  EXPECT_EQ(a.status, 0) << a.err;
}

class PublicLinksDisabledTest : public PublicLinksTest {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the flag is already false when the
  // configuration is written.
  PublicLinksDisabledTest() { enabled_ = false; }
};

// SetUp still writes all three channels to the store, so the empty answer comes from the switch
// and not from a lack of links.
TEST_F(PublicLinksDisabledTest, NoItems) {
  Answer a;
  publicstate::Response r = Links(R"({"schema":"torvex.public-links-state/v1"})", &a);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(r.versions.empty());
  EXPECT_TRUE(r.changes.empty());
  EXPECT_TRUE(r.complete);
  // Pins the encoding of empty collections: an empty object and an empty array, not null or a
  // missing field.
  EXPECT_NE(a.out.find("\"versions\":{},\"changes\":[]"), std::string::npos) << a.out;
}

}  // namespace
}  // namespace torvex::servertool
