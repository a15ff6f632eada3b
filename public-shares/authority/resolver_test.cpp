/*
 * Runs the share resolver against a Subversion repository, a channel store on disk and fake
 * realms, set up afresh in a temporary directory for each test. A test commits files, has the
 * store issue a share, and calls Enter to get the listing, its revision and the proof. Those go
 * back in an ObjectRequest to Check or Fetch, as a visitor's request would. The store and the
 * realms are shared with the resolver, so a test that edits a record or moves an alias changes
 * what the next call sees. Optional parts of the resolver, such as the cache, the log and the
 * write gate, stay empty until a test sets them.
 */
#include "public-shares/authority/resolver.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/strings.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "public-shares/authority/fetch.hpp"
#include "public-shares/authority/resolver_testing.hpp"
#include "public-shares/storage/space.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::authority {
namespace {

namespace fs = std::filesystem;
using testing::kRealm;
using testing::kRepo;

// The operation id given to the store is also the id of the channel it makes: tests load the
// record by kShareOp, and the golden proof puts it in the MAC input as the channel id.
constexpr char kShareOp[] = "0b0b0b0b-0000-4000-8000-000000000001";
constexpr char kOtherShareOp[] = "0b0b0b0b-0000-4000-8000-000000000002";
// The repository that upload channels name as their destination, while kRepo is their authority.
constexpr char kShelf[] = "11111111-2222-4333-8444-000000000004";
constexpr char kUploadOp[] = "0b0b0b0b-0000-4000-8000-000000000003";
constexpr char kOtherUploadOp[] = "0b0b0b0b-0000-4000-8000-000000000004";

// A read error ends the loop just as the end of the file does, so the caller must compare the
// bytes with what it expects to notice a short read.
std::string ReadAllBody(LeafBody& body) {
  std::string out;
  char buf[65536];
  for (;;) {
    base::Result<std::size_t> n = body.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class ResolverTest : public ::testing::Test {
 protected:
  // The order matters: the directory comes first because every path hangs from it, and the
  // repository is made under the same root that the svnlook source is given.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("resolver-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    fs::create_directories(dir_ + "/repos");
    repo_.emplace(dir_ + "/repos", kRepo);
    realms_ = std::make_shared<testing::FakeRealms>();
    // Both repositories belong to the one realm under the alias kasia, because an upload channel
    // names an authority repository and a separate destination.
    realms_->Set(kRealm, "kasia", kRepo);
    realms_->Set(kRealm, "kasia", kShelf);
    auto store = std::make_shared<channel::Store>();
    store->Root = dir_ + "/state";
    store->Authority = realms_;
    store->TokenKey = std::string(32, 't');
    // The resolver sees the store through a pointer to const; the test keeps its own writable
    // pointer to the same store to create and rewrite records.
    store_ = store;
    auto source = std::make_shared<SVNLookSource>();
    source->SVNLook = "/usr/bin/svnlook";
    source->RepositoriesRoot = dir_ + "/repos";
    resolver_.Channels = store_;
    resolver_.Source = source;
    // 32 bytes is the shortest key the resolver accepts; the short-key test cuts off one byte.
    resolver_.ZizuzKey = std::string(32, 'z');
    resolver_.MaxLeafSize = 1 << 20;
    // The directory is not created here. A fetch without a Staging object makes it when needed,
    // and Staged reads a missing one as empty.
    resolver_.StagingRoot = dir_ + "/staging";
  }
  void TearDown() override {
    // The mount has to go first, since a mount point cannot be removed. MNT_DETACH lets it go even
    // if a failed test still holds a file open there.
    if (mounted_) ::umount2((dir_ + "/staging").c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  // Each call is one commit, with the listed parent directories created in that same commit,
  // outermost first. Tests count on this for their revision numbers: the first Put makes revision
  // 1, the second revision 2.
  bool Put(const std::string& path, const std::string& content,
           const std::vector<std::string>& parents = {}) {
    return repo_->Put(dir_ + "/scratch", path, content, parents);
  }
  // The plain share: the whole repository, no declared objects and no pin, so that public ids are
  // derived and the listing follows new commits.
  manifest::Share Share(const std::string& slug = "wakacje") const {
    manifest::Share s;
    s.OwnerRealm = kRealm;
    s.RepoID = kRepo;
    s.SourceRoot = ".";
    s.Slug = slug;
    return s;
  }
  // A failure is recorded but does not stop the test; the caller then goes on with an empty
  // record.
  channel::Record Create(const manifest::Share& share, const std::string& op = kShareOp) {
    base::Result<channel::Issued<channel::Record>> made = store_->Create(op, kRealm, share);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->record : channel::Record{};
  }
  // Writes the record file directly under the existing channel id, standing for a later change to
  // the declaration. The ASSERT ends only this helper, not the test that calls it.
  void Rewrite(const channel::Record& record) {
    ASSERT_FALSE(store_->writeRecord(store_->recordPath(record.ChannelID), record));
  }
  // Channel, revision and proof are taken together from one entry, because a proof holds only for
  // that combination. Tests spoil a single field of the result to see it refused.
  ObjectRequest Request(const Entry& e, const std::string& public_id) const {
    return ObjectRequest{e.Projection.ChannelID, public_id, e.Revision, e.ZizuzProof};
  }
  // A name that is not listed gives an empty id and no test failure of its own.
  std::string IdOf(const Entry& e, const std::string& display) const {
    for (const channel::PublicObject& o : e.Projection.Objects) {
      if (o.DisplayName == display) return o.PublicID;
    }
    return "";
  }
  std::vector<std::string> Staged() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_ + "/staging")) return out;
    for (const auto& e : fs::directory_iterator(dir_ + "/staging")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string dir_;
  // Optional because the repository needs the temporary directory, which is known only in SetUp.
  std::optional<testing::Repository> repo_;
  std::shared_ptr<testing::FakeRealms> realms_;
  std::shared_ptr<channel::Store> store_;
  Resolver resolver_;
  // Set only once the mount has succeeded, so TearDown unmounts nothing else.
  bool mounted_ = false;
};

// Without a pin, each Enter looks up the youngest revision again. The revision is part of the MAC
// input, so the second proof differs although the declaration did not change.
TEST_F(ResolverTest, EnterFollowsTheYoungestRevision) {
  ASSERT_TRUE(Put("a.txt", "one"));
  Create(Share());
  base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Revision, 1);
  // An HMAC-SHA256 is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(e->ZizuzProof.size(), 64u);
  EXPECT_FALSE(e->Projection.RevisionAt.is_zero());
  EXPECT_TRUE(base::FormatRFC3339(e->Projection.RevisionAt).ends_with("Z"));
  ASSERT_EQ(e->Projection.Objects.size(), 1u);
  EXPECT_EQ(e->Projection.Objects[0].Size, 3);
  ASSERT_TRUE(Put("b.txt", "two"));
  base::Result<Entry> next = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Revision, 2);
  EXPECT_EQ(next->Projection.Objects.size(), 2u);
  EXPECT_NE(next->ZizuzProof, e->ZizuzProof);
  // The old proof still admits its own revision.
  EXPECT_TRUE(resolver_.Check(base::Background(), Request(*e, IdOf(*e, "a.txt"))));
}

TEST_F(ResolverTest, PinnedRevision) {
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(Put("a.txt", "v" + std::to_string(i)));
  manifest::Share share = Share();
  // The pin names a revision that does not exist yet: four commits have been made, so Enter
  // refuses until the fifth.
  share.DoNotFollow = 5;
  Create(share);
  EXPECT_TRUE(resolver_.Enter(base::Background(), "kasia", "wakacje").error().is(ErrNotFound));
  ASSERT_TRUE(Put("a.txt", "v5"));
  // One byte longer than revision 5, so that the size of 2 checked below proves the pinned content
  // was listed and not the youngest.
  ASSERT_TRUE(Put("a.txt", "v6!"));
  base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Revision, 5);
  EXPECT_EQ(e->Projection.Objects.at(0).Size, 2);
  EXPECT_TRUE(
      resolver_.InspectAt(base::Background(), "kasia", "wakacje", 3).error().is(ErrNotFound));
  base::Result<channel::Projection> at =
      resolver_.InspectAt(base::Background(), "kasia", "wakacje", 5);
  ASSERT_TRUE(at) << at.error().text();
  // InspectAt leaves the revision time unset, whereas Enter fills it in.
  EXPECT_TRUE(at->RevisionAt.is_zero());
  ObjectRequest r = Request(*e, IdOf(*e, "a.txt"));
  // Revision 6 exists in the repository, but the proof was issued for 5 and the share is pinned
  // there.
  r.Revision = 6;
  EXPECT_TRUE(resolver_.Check(base::Background(), r).error().is(ErrNotFound));
}

TEST_F(ResolverTest, OldProofsFailAfterTheRecordChanges) {
  ASSERT_TRUE(Put("a.txt", "one"));
  channel::Record record = Create(Share());
  auto enter = [&] { return resolver_.Enter(base::Background(), "kasia", "wakacje"); };
  base::Result<Entry> e = enter();
  ASSERT_TRUE(e);
  const ObjectRequest good = Request(*e, IdOf(*e, "a.txt"));
  ASSERT_TRUE(resolver_.Check(base::Background(), good));

  ObjectRequest wrong = good;
  // Swaps the last digit for a different one in every case and keeps the length, so the refusal
  // comes from the content and not from the size.
  wrong.ZizuzProof.back() = wrong.ZizuzProof.back() == '0' ? '1' : '0';
  EXPECT_TRUE(resolver_.Check(base::Background(), wrong).error().is(ErrNotFound));
  wrong.ZizuzProof = base::ToUpperASCII(good.ZizuzProof);
  // Makes sure the proof holds at least one letter; upper-casing a proof of digits alone would
  // change nothing and the next check would test nothing.
  ASSERT_NE(wrong.ZizuzProof, good.ZizuzProof);
  EXPECT_TRUE(resolver_.Check(base::Background(), wrong).error().is(ErrNotFound));

  // A declaration edit.
  channel::Record edited = *store_->load(kShareOp);
  // Declaring the file changes the declaration text that the proof digests, so the earlier proof
  // fails at the same revision. It also replaces the file's derived id with the declared one.
  edited.Manifest->Objects.push_back({"declared0000000001", "a.txt", "a.txt", std::nullopt});
  Rewrite(edited);
  EXPECT_TRUE(resolver_.Check(base::Background(), good).error().is(ErrNotFound));
  base::Result<Entry> again = enter();
  ASSERT_TRUE(again);
  EXPECT_EQ(IdOf(*again, "a.txt"), "declared0000000001");
  const ObjectRequest fresh = Request(*again, "declared0000000001");
  ASSERT_TRUE(resolver_.Check(base::Background(), fresh));

  // An added recipient credential changes the proof too.
  channel::Record with = edited;
  // This record is never stored; the two proofs are computed directly for the same revision, so
  // the credential list is the only difference.
  with.Recipients.push_back({"ann@example.org", std::string(64, 'a'), "e"});
  EXPECT_NE(*resolver_.proof(1, with), *resolver_.proof(1, edited));

  // The realm's alias moves: the address and the proofs are gone.
  realms_->Set(kRealm, "kasia2", kRepo);
  // The request carries a channel id and no alias, so this refusal shows that Check also holds the
  // record against the realm's present state.
  EXPECT_TRUE(resolver_.Check(base::Background(), fresh).error().is(ErrNotFound));
  EXPECT_TRUE(enter().error().is(ErrNotFound));
  EXPECT_TRUE(resolver_.Inspect("kasia", "wakacje").error().is(ErrNotFound));
}

TEST_F(ResolverTest, ObjectsComeFromTheRepository) {
  ASSERT_TRUE(Put("docs/a.txt", "declared bytes", {"docs"}));
  ASSERT_TRUE(Put("docs/new.txt", "undeclared"));
  manifest::Share share = Share();
  share.SourceRoot = "docs";
  // The declared display name and the size of 999 are not used for the live listing: the name
  // comes from the path and the size from the repository, where "declared bytes" is 14 bytes long.
  // The second object names a file that was never committed, so Enter leaves it out.
  share.Objects = {{"declaredaaaaaaaa", "docs/a.txt", "Whatever the owner wrote", 999},
                   {"declaredgoneeeee", "docs/gone.txt", "gone.txt", std::nullopt}};
  Create(share);
  // A second channel over the same files. Derived ids take in the channel id and so differ between
  // the two shares, while the cache key takes in only repository, path and revision, so both
  // shares use one cached file.
  share.Slug = "inne";
  Create(share, kOtherShareOp);
  base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_EQ(e->Projection.Objects.size(), 2u);
  EXPECT_EQ(e->Projection.Objects[0].PublicID, "declaredaaaaaaaa");
  EXPECT_EQ(e->Projection.Objects[0].DisplayName, "a.txt");
  EXPECT_EQ(e->Projection.Objects[0].Size, 14);
  const std::string derived = IdOf(*e, "new.txt");
  EXPECT_EQ(derived.size(), 32u);
  EXPECT_EQ(derived.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The stored view still lists the declared file that is gone.
  base::Result<channel::Projection> stored = resolver_.Inspect("kasia", "wakacje");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Objects.size(), 2u);
  EXPECT_EQ(stored->Objects[1].PublicID, "declaredgoneeeee");

  base::Result<Entry> other = resolver_.Enter(base::Background(), "kasia", "inne");
  ASSERT_TRUE(other);
  const std::string other_id = IdOf(*other, "new.txt");
  EXPECT_NE(other_id, derived);
  base::Result<ObjectPermit> p1 = resolver_.Check(base::Background(), Request(*e, derived));
  base::Result<ObjectPermit> p2 = resolver_.Check(base::Background(), Request(*other, other_id));
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->CacheKey, p2->CacheKey);
  // Revision 2 is the youngest, after two commits.
  EXPECT_EQ(p1->CacheKey, LeafCacheKey(kRepo, "docs/new.txt", 2));
  EXPECT_EQ(p1->DisplayName, "new.txt");
}

TEST_F(ResolverTest, ListingsThatDoNotProject) {
  ASSERT_TRUE(Put("a.txt", "x"));
  Create(Share());
  // A display path of 513 bytes.
  const std::string d1(250, 'd');
  const std::string d2(250, 'e');
  // 250 + 1 + 250 + 1 + 11 = 513. One path that is too long makes the whole listing fail, not just
  // that file.
  const std::string name = d1 + "/" + d2 + "/" + std::string(11, 'f');
  ASSERT_EQ(name.size(), 513u);
  ASSERT_TRUE(Put(name, "x", {d1, d1 + "/" + d2}));
  EXPECT_TRUE(resolver_.Enter(base::Background(), "kasia", "wakacje").error().is(ErrNotFound));
  // Removing the top directory takes the long path out of the youngest revision. The share must
  // work again here, so that the next refusal can come only from the number of files.
  ASSERT_TRUE(repo_->Commit({"rm", d1}));
  ASSERT_TRUE(resolver_.Enter(base::Background(), "kasia", "wakacje"));
  // 4097 files.
  std::ofstream(dir_ + "/scratch") << "y";
  std::vector<std::string> ops = {"mkdir", "many"};
  // 4096 files and a.txt make 4097. They go in as one commit, all from the same scratch file, so
  // the test need not make thousands of revisions.
  for (int i = 0; i < 4096; ++i)
    ops.insert(ops.end(), {"put", dir_ + "/scratch", "many/" + std::to_string(i)});
  ASSERT_TRUE(repo_->Commit(ops));
  EXPECT_TRUE(resolver_.Enter(base::Background(), "kasia", "wakacje").error().is(ErrNotFound));
}

// Names Subversion takes but the path rule refuses stay out of the share
// and are named in the log with the share when the listing is made, not
// again for visits the cache serves; the rest of the share serves.
TEST_F(ResolverTest, RefusedNamesAreLeftOutAndLogged) {
  ASSERT_TRUE(Put("docs/good.txt", "good", {"docs"}));
  ASSERT_TRUE(Put("docs/a\\b.txt", "b"));
  ASSERT_TRUE(Put("docs/trail.txt ", "t"));
  TreeCache trees(8);
  // The cache makes the second visit reuse the first listing; without it the refused names would
  // be logged again. The resolver keeps a bare pointer to this local, so it must not be called
  // after the test body ends.
  resolver_.Trees = &trees;
  std::vector<std::string> log;
  resolver_.Log = [&](const std::string& line) { log.push_back(line); };
  manifest::Share share = Share();
  share.SourceRoot = "docs";
  const channel::Record record = Create(share);
  for (int visit = 0; visit < 2; ++visit) {
    base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
    ASSERT_TRUE(e) << e.error().text();
    ASSERT_EQ(e->Projection.Objects.size(), 1u);
    EXPECT_EQ(e->Projection.Objects[0].DisplayName, "good.txt");
    EXPECT_TRUE(resolver_.Check(base::Background(), Request(*e, IdOf(*e, "good.txt"))));
    for (const char* refused : {"docs/a\\b.txt", "docs/trail.txt "}) {
      // The listing does not give out an id for a refused file, so the test derives it. Even with
      // the right id and a valid proof, Check does not find the file.
      const ObjectRequest r =
          Request(*e, resolver_.derivedPublicID(record.ChannelID, refused));
      EXPECT_TRUE(resolver_.Check(base::Background(), r).error().is(ErrNotFound)) << refused;
    }
  }
  const std::string share_name = "share kasia/wakacje (channel " + record.ChannelID + ") ";
  // Two visits make eight resolver calls but only two log lines. The path is logged quoted with
  // its backslash escaped, so the one backslash in the name appears as two, and the trailing space
  // stays visible inside the quotes.
  EXPECT_EQ(log, (std::vector<std::string>{
                     share_name + R"(leaves out "docs/a\\b.txt": the repository path rule )"
                                  "refuses its name",
                     share_name + R"(leaves out "docs/trail.txt ": the repository path rule )"
                                  "refuses its name"}));
}

// The proof key matters to share calls only; upload channels work by the invitation token and must
// keep answering without it.
TEST_F(ResolverTest, ShortKeyIsIncompleteForSharesOnly) {
  ASSERT_TRUE(Put("a.txt", "x"));
  Create(Share());
  manifest::Upload upload;
  upload.OwnerRealm = kRealm;
  upload.AuthorityRepoID = kRepo;
  upload.UploadRepoID = kShelf;
  upload.Slug = "skrzynka";
  upload.Recipients = {"carl@example.org"};
  base::Result<channel::Issued<channel::UploadRecord>> a =
      store_->CreateUpload(kUploadOp, kRealm, upload);
  ASSERT_TRUE(a) << a.error().text();
  upload.Slug = "druga";
  base::Result<channel::Issued<channel::UploadRecord>> b =
      store_->CreateUpload(kOtherUploadOp, kRealm, upload);
  ASSERT_TRUE(b) << b.error().text();

  resolver_.ZizuzKey.resize(31);
  const base::Context bg;
  EXPECT_TRUE(resolver_.Enter(bg, "kasia", "wakacje").error().is(ErrIncomplete));
  EXPECT_TRUE(resolver_.Inspect("kasia", "wakacje").error().is(ErrIncomplete));
  EXPECT_TRUE(resolver_.InspectAt(bg, "kasia", "wakacje", 1).error().is(ErrIncomplete));
  // Neither the id nor the proof is genuine, yet the error is ErrIncomplete: the resolver checks
  // its own setup before it looks at the request.
  EXPECT_TRUE(resolver_.Check(bg, {kShareOp, "x", 1, "p"}).error().is(ErrIncomplete));
  EXPECT_EQ(ErrIncomplete.text(), "public share authority resolver is incomplete");
  base::Result<channel::UploadProjection> view = resolver_.InspectUpload("kasia", "skrzynka");
  ASSERT_TRUE(view) << view.error().text();
  // With no WritesHeld function set, the view reports writes as open.
  EXPECT_FALSE(view->WriteBlocked);

  // Another channel's invitation, or none, is not found.
  const std::string other_token = b->deliveries.at(0).Token;
  for (const std::string& invitation : {other_token, std::string()}) {
    base::Result<channel::UploadStatus> s = resolver_.UploadStatus(
        bg, {"kasia", "skrzynka", invitation, "0c0c0c0c-0000-4000-8000-000000000001"});
    EXPECT_TRUE(s.error().is(ErrNotFound));
  }
  // Its own invitation reads the outcome of an upload received under it.
  const std::string own_token = a->deliveries.at(0).Token;
  const channel::UploadStatus rejected{"0c0c0c0c-0000-4000-8000-000000000001", "rejected",
                                       "antivirus", "", 0, "", 0};
  // The store is given the SHA-256 of the token to record the outcome under, while the recipient
  // presents the clear token when asking for the status.
  ASSERT_FALSE(store_->RecordUploadOutcome(kUploadOp, base::Sha256Hex(own_token), rejected));
  base::Result<channel::UploadStatus> own = resolver_.UploadStatus(
      bg, {"kasia", "skrzynka", own_token, "0c0c0c0c-0000-4000-8000-000000000001"});
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->State, "rejected");
  // The same token and upload id under another channel's slug are refused: an invitation counts
  // only for its own channel.
  EXPECT_TRUE(resolver_.UploadStatus(bg, {"kasia", "druga", own_token, rejected.UploadID})
                  .error()
                  .is(ErrNotFound));
  resolver_.WritesHeld = [] { return std::pair{true, base::Error()}; };
  EXPECT_TRUE(resolver_.InspectUpload("kasia", "skrzynka")->WriteBlocked);
}

// The two texts and the MAC computed outside the code: a declaration with
// HTML-significant characters, U+2028, non-ASCII and a pin, no credentials.
TEST_F(ResolverTest, GoldenProof) {
  ASSERT_TRUE(Put("a.txt", "x"));
  manifest::Share share = Share();
  share.DoNotFollow = 1;
  share.Objects = {{"declaredaaaaaaaa", "a.txt", "a<b&c\xe2\x80\xa8\xc5\xbc.txt", std::nullopt}};
  channel::Record record = Create(share);
  const std::string text = std::string(R"({"owner_realm":")") + kRealm + R"(","repo_id":")" +
                           kRepo +
                           R"(","source_root":".","slug":"wakacje","do-not-follow":1,)"
                           R"("object_map":[{"public_id":"declaredaaaaaaaa","repo_path":"a.txt",)"
                           R"("display_name":"a\u003cb\u0026c\u2028)"
                           "\xc5\xbc"
                           R"(.txt"}]}null)";
  base::Result<std::string> ours = proofText(record);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, text);
  // The temporary stream is closed at the end of the statement, so the text is fully on disk
  // before openssl reads it.
  std::ofstream(dir_ + "/texts", std::ios::binary) << text;
  std::string digest;
  ASSERT_EQ(testing::Run("/usr/bin/openssl", {"dgst", "-sha256", "-r", dir_ + "/texts"}, &digest),
            0);
  // With -r, openssl prints the digest first and the file name after it; the first 64 characters
  // are the digest.
  digest = digest.substr(0, 64);
  // The MAC covers the channel id, the revision in decimal and the hex digest of the text, with
  // NUL bytes between them and none at the end.
  std::ofstream(dir_ + "/mac-input", std::ios::binary) << kShareOp << '\0' << "1" << '\0' << digest;
  std::string mac;
  ASSERT_EQ(testing::Run("/usr/bin/openssl",
                         {"dgst", "-sha256", "-r", "-mac", "HMAC", "-macopt",
                          "hexkey:" + base::HexEncode(resolver_.ZizuzKey), dir_ + "/mac-input"},
                         &mac),
            0);
  base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->ZizuzProof, mac.substr(0, 64));
}

// The limit is inclusive: 1000 bytes are staged, 1001 are refused as not found, and the refusal
// leaves no staged file behind.
TEST_F(ResolverTest, FetchStagesUpToTheLimit) {
  resolver_.MaxLeafSize = 1000;
  ASSERT_TRUE(Put("exact.bin", std::string(1000, 'e')));
  ASSERT_TRUE(Put("over.bin", std::string(1001, 'o')));
  ASSERT_TRUE(Put("empty.bin", ""));
  Create(Share());
  base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(e);
  base::Result<FetchedLeaf> exact =
      resolver_.Fetch(base::Background(), Request(*e, IdOf(*e, "exact.bin")));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->Size, 1000);
  const std::string bytes = ReadAllBody(*exact->Body);
  EXPECT_EQ(bytes, std::string(1000, 'e'));
  EXPECT_EQ(exact->MD5, base::Md5Hex(bytes));
  // Reading to the end does not delete the file; only Close does.
  ASSERT_EQ(Staged().size(), 1u);
  EXPECT_TRUE(storage::TempName(Staged()[0], storage::kStagingPrefix)) << Staged()[0];
  EXPECT_EQ(fs::status(dir_ + "/staging/" + Staged()[0]).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  base::Error first = exact->Body->Close();
  EXPECT_FALSE(first);
  EXPECT_TRUE(Staged().empty());
  // Closing again is allowed and returns the result of the first close.
  EXPECT_EQ(exact->Body->Close(), first);

  EXPECT_TRUE(resolver_.Fetch(base::Background(), Request(*e, IdOf(*e, "over.bin")))
                  .error()
                  .is(ErrNotFound));
  EXPECT_TRUE(Staged().empty());
  base::Result<FetchedLeaf> empty =
      resolver_.Fetch(base::Background(), Request(*e, IdOf(*e, "empty.bin")));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->Size, 0);
  // The MD5 of no bytes at all: an empty file is a valid download, not a failure.
  EXPECT_EQ(empty->MD5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ResolverTest, FetchThroughTheGateAndTheStagingArea) {
  ASSERT_TRUE(Put("a.bin", std::string(4096, 'a')));
  Create(Share());
  base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(e);
  const ObjectRequest r = Request(*e, IdOf(*e, "a.bin"));
  fs::create_directories(dir_ + "/activation");
  const storagewatch::Gate gate{dir_ + "/activation"};
  resolver_.WithWrites = [&](const base::Context& c, const std::function<base::Error()>& op) {
    return gate.WithWriter(c, op);
  };
  storage::Staging staging;
  // The trailing slash is deliberate: this must still count as the same directory as StagingRoot,
  // which has none.
  staging.Root = dir_ + "/staging/";
  resolver_.Staging = &staging;
  fs::create_directories(dir_ + "/staging");
  fs::permissions(dir_ + "/staging", fs::perms::owner_all);

  base::Result<FetchedLeaf> leaf = resolver_.Fetch(base::Background(), r);
  ASSERT_TRUE(leaf) << leaf.error().text();
  // A sweep leaves the open body's file alone.
  storage::SweepOutcome swept = staging.Sweep(base::Background(), {});
  // Active counts the staged file that the open body has marked in use; the sweep must not delete
  // it during a download.
  EXPECT_EQ(swept.first.Active, 1);
  EXPECT_EQ(Staged().size(), 1u);
  EXPECT_FALSE(leaf->Body->Close());
  EXPECT_TRUE(Staged().empty());

  ASSERT_FALSE(storagewatch::testing::WritePolicyText(dir_ + "/activation",
                                                      storagewatch::testing::PolicyText("held")));
  base::Result<FetchedLeaf> held = resolver_.Fetch(base::Background(), r);
  ASSERT_FALSE(held);
  // Held writes are reported as unavailable storage and not as ErrNotFound, so a visitor with a
  // valid request can be told apart from one whose share is gone.
  EXPECT_TRUE(held.error().is(storage::ErrUnavailable));
  EXPECT_EQ(held.error().text(),
            "public download storage unavailable: server writes are held for storage recovery");
  EXPECT_TRUE(Staged().empty());
  // Lifts the hold, so that the next failure can come only from the two staging roots being
  // different.
  fs::remove(dir_ + "/activation/capacity-write-policy.json");

  staging.Root = dir_ + "/elsewhere";
  EXPECT_EQ(resolver_.Fetch(base::Background(), r).error().text(),
            "public download storage unavailable: staging root mismatch");
}

TEST_F(ResolverTest, SmallStagingFileSystemIsUnavailable) {
  fs::create_directories(dir_ + "/staging");
  // Mounting needs root privileges; without them the test stops here.
  ASSERT_EQ(::mount("tmpfs", (dir_ + "/staging").c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0);
  mounted_ = true;
  // The file is exactly MaxLeafSize, so the size limit admits it, and 1 MiB would fit into the 8
  // MiB file system. The refusal therefore comes from the demand for free space beyond the file
  // itself.
  ASSERT_TRUE(Put("big.bin", std::string(1 << 20, 'b')));
  Create(Share());
  base::Result<Entry> e = resolver_.Enter(base::Background(), "kasia", "wakacje");
  ASSERT_TRUE(e);
  base::Result<FetchedLeaf> leaf =
      resolver_.Fetch(base::Background(), Request(*e, IdOf(*e, "big.bin")));
  ASSERT_FALSE(leaf);
  EXPECT_TRUE(leaf.error().is(storage::ErrUnavailable)) << leaf.error().text();
  EXPECT_TRUE(Staged().empty());
}

}  // namespace
}  // namespace torvex::publicshares::authority
