// The authority's reading half of the channel store over records, address
// reservations, receipts and outcomes written by the store's own writers,
// with the service publisher as authority over a service working copy.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/upload_status.hpp"
#include "public-shares/gate/token_hash.hpp"

namespace torvex::repoworker {
namespace {

namespace channel = publicshares::channel;
namespace manifest = publicshares::manifest;
namespace fs = std::filesystem;

constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-000000000011";
constexpr const char* kRepo = "11111111-2222-4333-8444-000000000011";
constexpr const char* kShelf = "11111111-2222-4333-8444-000000000014";
constexpr const char* kUpload = "dddddddd-0000-4000-8000-000000000001";
constexpr const char* kUpload2 = "dddddddd-0000-4000-8000-000000000002";
constexpr const char* kVerifier =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
    "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";

std::string Op(int n) { return fmt::format("0c0c0c0c-0000-4000-8000-{:012d}", n); }

// With an empty list the share gets the password verifier instead, so Share(slug, {}) declares an
// open channel and a list of addresses a closed one.
manifest::Share Share(const std::string& slug, std::vector<std::string> recipients) {
  manifest::Share s;
  s.OwnerRealm = kRealm;
  s.RepoID = kRepo;
  s.SourceRoot = ".";
  s.Slug = slug;
  s.Recipients = std::move(recipients);
  // Asks the member and not the parameter, which has been moved from by now.
  if (s.Recipients.empty()) s.Password = kVerifier;
  s.Objects = {{"abcdefghij012345", "docs/a.txt", "a.txt", 3}};
  return s;
}

// An Error is true when it holds a failure and a Result when it holds a value, so the two
// overloads test in opposite senses to give "ok" on success.
std::string ErrText(const base::Error& err) { return err ? err.text() : "ok"; }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// Holds one store with a closed share, an open share without objects, a revoked share, a deleted
// share and an upload channel, all of one realm under the alias acme. The clock stands still until
// a test moves now_, which lets a case place an outcome exactly at the edge of its retention.
class ChannelProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-projection-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    records_ = std::make_unique<testing::AuthorityRecords>(dir_ + "/wc");
    records_->Realm(kRealm, "acme");
    records_->Repository(kRepo, kRealm);
    records_->Repository(kShelf, kRealm, "active", "upload_shelf");
    ServicePublisher publisher;
    publisher.ServiceWC = dir_ + "/wc";
    store_.Root = dir_ + "/state";
    store_.Authority = std::make_shared<const PublisherAuthority>(publisher);
    store_.TokenKey = std::string(32, 'k');
    // Reads the member at the time of the call, so a test that changes now_ changes the time the
    // store sees.
    store_.Now = [this] { return now_; };

    closed_ =
        Made(store_.Create(Op(1), kRealm, Share("photos", {"bob@example.org", "ann@example.org"})));
    manifest::Share bare = Share("bare", {});
    // The empty list is what the encoding case below looks for as "objects":null.
    bare.Objects.clear();
    open_ = Made(store_.Create(Op(2), kRealm, bare));
    const std::string revoked =
        Made(store_.Create(Op(3), kRealm, Share("gone", {"c@example.org"})));
    // The slug was a created address before this, so the "not found" expected for it later comes
    // from the channel's state and not from a name that was not there.
    ASSERT_TRUE(store_.Revoke(kRealm, revoked));
    const std::string deleted =
        Made(store_.Create(Op(4), kRealm, Share("erased", {"d@example.org"})));
    ASSERT_TRUE(store_.Delete(kRealm, deleted));

    manifest::Upload u;
    u.OwnerRealm = kRealm;
    u.AuthorityRepoID = kRepo;
    u.UploadRepoID = kShelf;
    u.Slug = "drop";
    u.Recipients = {"Carl@Example.org"};
    u.RequireOTP = true;
    base::Result<channel::Issued<channel::UploadRecord>> up = store_.CreateUpload(Op(5), kRealm, u);
    ASSERT_TRUE(up) << up.error().text();
    upload_ = up->record.ChannelID;
    // The upload has one recipient and so one delivery. The status cases need its clear token to
    // work out the hash that receipts and outcomes are kept under.
    upload_token_ = up->deliveries.at(0).Token;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Keeps the deliveries under the channel id, because the clear tokens are needed later to work
  // out the hashes a projection should show. A failed create is reported with EXPECT and gives an
  // empty id: ASSERT returns without a value and cannot stand in a function that returns a string.
  std::string Made(const base::Result<channel::Issued<channel::Record>>& r) {
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return "";
    tokens_[r->record.ChannelID] = r->deliveries;
    return r->record.ChannelID;
  }

  // Records an accepted upload on upload_ through the store's own writer. The token hash is a
  // parameter so that a case can write a receipt that belongs to another invitation. A failing
  // ASSERT leaves this helper but not the case that called it.
  void Receipt(const std::string& upload, const std::string& token_sha) {
    channel::Accepted a;
    a.ChannelID = upload_;
    a.UploadID = upload;
    a.RepoPath = "inbox/a.txt";
    a.OriginalName = "a.txt";
    a.TokenSHA256 = token_sha;
    a.Size = 12;
    a.SHA256 = std::string(64, 'f');
    a.Revision = 7;
    // The call gives an Error, which is false when the write succeeded.
    ASSERT_FALSE(store_.RecordAccepted(a));
  }
  // Records a rejected upload the same way; the store's clock is the one the retention cases move
  // afterwards.
  void Outcome(const std::string& upload, const std::string& token_sha) {
    channel::UploadStatus s;
    s.UploadID = upload;
    s.State = "rejected";
    s.Reason = "antivirus";
    ASSERT_FALSE(store_.RecordUploadOutcome(upload_, token_sha, s));
  }
  // Folds the state and the error text into one string, so the table can expect "pending" and a
  // refusal by the same comparison.
  std::string Status(const std::string& upload, const std::string& token_sha) {
    base::Result<channel::UploadStatus> s = store_.ReadUploadStatus(upload_, upload, token_sha);
    return s ? s->State : s.error().text();
  }

  std::string dir_;
  base::Time now_ = base::Time::FromUnix(1'900'000'000);
  std::unique_ptr<testing::AuthorityRecords> records_;
  channel::Store store_;
  std::string closed_, open_, upload_, upload_token_;
  std::map<std::string, std::vector<channel::Delivery>> tokens_;
};

// The cases run in table order over one store and build on each other. The receipt for kUpload has
// to exist before the upper-case hash case and the link case, the clock stays where the 7 day case
// leaves it, and the last case takes the realm out of service, after which nothing projects.
TEST_F(ChannelProjectionTest, AddressesProjectionsAndStatus) {
  const std::string not_found = "public share channel not found";
  const std::string token_sha = publicshares::gate::TokenHash(upload_token_);
  // Projects anew at each call, so a case can spoil its own copy before Validate without changing
  // what the next one gets.
  auto share_proj = [&] { return store_.Projection(closed_); };
  auto upload_proj = [&] { return store_.UploadProjection(upload_); };
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"share address", [&] { return ErrText(store_.ResolveAddress("acme", "photos")); }, "ok"},
      {"upper-case slug", [&] { return ErrText(store_.ResolveAddress("acme", "PHOTOS")); },
       not_found},
      {"slug with blanks", [&] { return ErrText(store_.ResolveAddress("acme", " photos ")); },
       not_found},
      {"alias with slash", [&] { return ErrText(store_.ResolveAddress("ac/me", "photos")); },
       not_found},
      {"revoked", [&] { return ErrText(store_.ResolveAddress("acme", "gone")); }, not_found},
      {"deleted", [&] { return ErrText(store_.ResolveAddress("acme", "erased")); }, not_found},
      {"upload address as a share", [&] { return ErrText(store_.ResolveAddress("acme", "drop")); },
       not_found},
      {"share address as an upload",
       [&] { return ErrText(store_.ResolveUploadAddress("acme", "photos")); }, not_found},
      {"upload address", [&] { return ErrText(store_.ResolveUploadAddress("acme", "drop")); },
       "ok"},
      {"revoked as an upload", [&] { return ErrText(store_.ResolveUploadAddress("acme", "gone")); },
       not_found},
      {"closed share projects its hashes, no password",
       [&] {
         // The expected hashes come from the tokens that Made kept. Both lists are sorted because
         // the case does not fix an order, and the size of 2 keeps two empty lists from passing as
         // equal.
         base::Result<channel::Projection> p = share_proj();
         if (!p) return p.error().text();
         std::vector<std::string> want;
         for (const channel::Delivery& d : tokens_[closed_]) {
           want.push_back(publicshares::gate::TokenHash(d.Token));
         }
         std::vector<std::string> got;
         for (const auto& r : p->Recipients) got.push_back(r.InvitationHash);
         std::sort(want.begin(), want.end());
         std::sort(got.begin(), got.end());
         return std::string(got == want && p->PasswordHash.empty() && got.size() == 2 &&
                                    p->Objects.size() == 1 && p->Objects[0].DisplayName == "a.txt"
                                ? "ok"
                                : "wrong");
       },
       "ok"},
      {"open share: password, no recipients, objects null",
       [&] {
         base::Result<channel::Projection> p = store_.Projection(open_);
         if (!p) return p.error().text();
         base::Result<std::string> text = base::json::EncodeCompact(*p);
         // Looks at the encoded text as well as the members: an empty object list has to come out
         // as null with branding right after it, and neither "repo" nor the address domain may
         // occur anywhere in the text.
         return std::string(p->Recipients.empty() && p->PasswordHash == kVerifier && text &&
                                    text->find("\"objects\":null,\"branding\":{") !=
                                        std::string::npos &&
                                    text->find("repo") == std::string::npos &&
                                    text->find("example.org") == std::string::npos
                                ? "ok"
                                : "wrong");
       },
       "ok"},
      {"lower-case colour",
       [&] {
         base::Result<channel::Projection> p = share_proj();
         if (!p) return p.error().text();
         // This is the one member changed in a projection that was just made by the store, so the
         // refusal is about the colour.
         p->Branding.leading_color = "#ff6a00";
         return ErrText(p->Validate());
       },
       "public share projection branding is invalid or non-canonical"},
      {"upper-case recipient hash",
       [&] {
         base::Result<channel::Projection> p = share_proj();
         if (!p) return p.error().text();
         for (auto& r : p->Recipients) {
           // Upper-case hex passes Validate here, unlike in a status query, where the hash must
           // match the receipt's spelling.
           for (char& c : r.InvitationHash) c = static_cast<char>(std::toupper(c));
         }
         return ErrText(p->Validate());
       },
       "ok"},
      {"upload projection",
       [&] {
         base::Result<channel::UploadProjection> p = upload_proj();
         if (!p) return p.error().text();
         return std::string(p->RequireOTP && p->Recipients.size() == 1 &&
                                    p->Recipients[0].InvitationHash == token_sha
                                ? "ok"
                                : "wrong");
       },
       "ok"},
      {"0 upload recipients",
       [&] {
         base::Result<channel::UploadProjection> p = upload_proj();
         if (!p) return p.error().text();
         // Zero is below the accepted length and the 257 of the next case is above it; both are
         // refused with the same text.
         p->Recipients.clear();
         return ErrText(p->Validate());
       },
       "upload channel projection recipient list is invalid"},
      {"257 upload recipients",
       [&] {
         base::Result<channel::UploadProjection> p = upload_proj();
         if (!p) return p.error().text();
         // Keeps the one recipient there is and adds 256 copies of it, 1 + 256 = 257.
         p->Recipients.resize(257, p->Recipients[0]);
         return ErrText(p->Validate());
       },
       "upload channel projection recipient list is invalid"},
      {"never-seen upload", [&] { return Status(kUpload, token_sha); }, "pending"},
      {"bad upload id", [&] { return Status("DDDDDDDD-0000-4000-8000-000000000001", token_sha); },
       not_found},
      {"receipt",
       [&] {
         Receipt(kUpload, token_sha);
         return Status(kUpload, token_sha);
       },
       "accepted"},
      {"upper-case hash against the receipt",
       [&] {
         // Relies on the receipt written by the case before. The same hash in capitals does not
         // match it, and the answer does not tell that a receipt exists.
         std::string upper = token_sha;
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         return Status(kUpload, upper);
       },
       not_found},
      {"receipt of another hash beside a matching outcome",
       [&] {
         // The receipt decides before the outcome is looked at: it carries the hash e...e, so the
         // query with token_sha finds nothing, although the outcome beside it was written for that
         // very hash.
         Receipt(kUpload2, std::string(64, 'e'));
         Outcome(kUpload2, token_sha);
         return Status(kUpload2, token_sha);
       },
       not_found},
      {"outcome 7 days old",
       [&] {
         const std::string other = "dddddddd-0000-4000-8000-000000000003";
         Outcome(other, token_sha);
         // Moves the clock by the whole retention after the write, so the outcome is exactly at
         // its limit and still has to be readable.
         now_ = now_.add(channel::kOutcomeRetention);
         return Status(other, token_sha);
       },
       "rejected"},
      {"outcome 7 days and 1 s old",
       [&] {
         // Adds to the clock left by the case before, which puts the outcome one second past the
         // limit. It then reads as not found, not as "pending" like an upload that was never
         // recorded.
         now_ = now_.add(std::chrono::seconds(1));
         return Status("dddddddd-0000-4000-8000-000000000003", token_sha);
       },
       not_found},
      {"receipt of 16385 bytes",
       [&] {
         const std::string upload = "dddddddd-0000-4000-8000-000000000004";
         // 16385 is 16 * 1024 + 1. The file is put directly at the path where the store looks for
         // a receipt, since its own writer takes a record and not raw text.
         base::testing::WriteText(store_.acceptedPath(upload_, upload), std::string(16385, ' '),
                                  0600);
         return Status(upload, token_sha);
       },
       "invalid upload receipt"},
      {"receipt as a link",
       [&] {
         const std::string upload = "dddddddd-0000-4000-8000-000000000005";
         // The target is the good receipt written for kUpload further up, so the path does lead to
         // a readable file.
         fs::create_symlink(store_.acceptedPath(upload_, kUpload),
                            store_.acceptedPath(upload_, upload));
         return Status(upload, token_sha);
       },
       "invalid upload receipt"},
      {"realm no longer active: resolves, does not project",
       [&] {
         // Writes the realm's record again with another state. Resolving an address still works
         // then, while projecting asks more of the realm and fails for shares and uploads alike.
         // It stands last because it is not undone.
         records_->Realm(kRealm, "acme", "removed");
         return ErrText(store_.ResolveAddress("acme", "photos")) + " " + ErrText(share_proj()) +
                " " + ErrText(store_.ResolveUploadAddress("acme", "drop")) + " " +
                ErrText(upload_proj());
       },
       "ok " + not_found + " ok " + not_found},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// Puts readable reservations where a path joined from the alias would lead:
// addresses/../photos.json is photos.json directly under Root. The aliases "..", "." and a linked
// directory must all come back as not found.
TEST_F(ChannelProjectionTest, ReservationsAreReadOnlyBelowAddresses) {
  // A real reservation, copied above addresses/ with the alias "..", and a
  // link below addresses/ to a directory of reservations.
  base::Result<std::string> text =
      base::ReadRecordFile(store_.addressPath("acme", "photos"), 1 << 20);
  ASSERT_TRUE(text);
  std::string planted = *text;
  // The lengths are those of the replaced text: "alias": "acme" with its quotes has 15 characters,
  // "slug": "photos" below has 16. Should the stored spacing change, find gives npos and replace
  // throws, so the test cannot go on with an unedited copy.
  planted.replace(planted.find("\"alias\": \"acme\""), 15, "\"alias\": \"..\"");
  for (const char* slug : {"photos", "drop"}) {
    std::string copy = planted;
    copy.replace(copy.find("\"slug\": \"photos\""), 16, "\"slug\": \"" + std::string(slug) + "\"");
    base::testing::WriteText(store_.Root + "/" + std::string(slug) + ".json", copy, 0600);
  }
  // SetUp reserved both photos and drop under acme, so following this link would reach a file for
  // either lookup.
  fs::create_directory_symlink(store_.Root + "/addresses/acme", store_.Root + "/addresses/beta");
  for (const char* alias : {"..", ".", "beta"}) {
    EXPECT_TRUE(store_.ResolveAddress(alias, "photos").error().is(channel::ErrNotFound)) << alias;
    EXPECT_TRUE(store_.ResolveUploadAddress(alias, "drop").error().is(channel::ErrNotFound))
        << alias;
  }
  // Shows that the refusals above are not those of a store that has stopped resolving altogether.
  EXPECT_TRUE(store_.ResolveAddress("acme", "photos"));
}

}  // namespace
}  // namespace torvex::repoworker
