// The bounded reads of every stored record, and the token labels.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>

#include "base/files.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/tokens.hpp"

namespace torvex::publicshares::channel {
namespace {

namespace fs = std::filesystem;

// Channel and epoch are inputs of the pinned tokens below, so changing either one breaks the pins
// even when the token code is right.
constexpr const char* kChannel = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kEpoch = "eeeeeeee-0000-4000-8000-000000000001";

// Changing a label voids every invitation ever sent: these pins were
// computed apart from this code (Python's hmac over the same bytes).
TEST(InvitationTokens, LabelsArePinned) {
  std::string key;
  // The key is the bytes 0 to 31. It is built byte by byte because it starts with a zero byte, at
  // which a conversion from a C string would end.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  Store store;
  store.TokenKey = key;
  EXPECT_EQ(store.recipientToken(kChannel, kEpoch, "ann@example.org"),
            "zEGw4LFkJiBgmT7kAEJq7pDH-0c6LtIthuyoxOP2DlM");
  // Channel, epoch and address are the same as for the share token, yet the result differs: the
  // label keeps a token for one kind of channel from serving for the other.
  EXPECT_EQ(store.uploadRecipientToken(kChannel, kEpoch, "ann@example.org"),
            "z6l_SAxQJgzyWQisk8s-nKOXjJ1cj68ZYmc0eCK_E9E");
  EXPECT_EQ(kShareTokenLabel.size(), 32u);
  EXPECT_EQ(kUploadTokenLabel.size(), 34u);
}

// Writes a file with exactly the given mode, creating its parent directory first.
void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_TRUE(fd);
  ASSERT_FALSE(base::WriteAll(fd->get(), text));
  // The mode given to open is cut by the umask and ignored for a file that already exists. Setting
  // it explicitly is what lets a test turn an existing 0600 file into a 0640 one.
  ASSERT_EQ(::fchmod(fd->get(), mode), 0);
}

// Each reader with what it reads, its bound and a valid record.
struct Reader {
  std::string name;
  std::size_t limit;
  std::string valid;
  std::function<base::Error(const std::string& path)> read;
};

// A small accepted upload record. The schema by itself is not enough, as the parse check further
// down shows.
std::string UploadText() {
  return R"({"schema":"torvex.upload-channel/v1","channel_id":")" + std::string(kChannel) +
         R"(","state":"active"})";
}

// A deleted record is used because it needs neither manifest nor credentials. Its three times are
// equal, which is allowed: an update must not come before the creation but may coincide with it.
std::string ShareText() {
  return "{\"schema\":\"torvex.public-share-channel/v1\",\"channel_id\":\"" +
         std::string(kChannel) +
         "\",\"owner_realm\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\","
         "\"repo_id\":\"11111111-2222-4333-8444-555555555555\",\"alias\":\"acme\","
         "\"slug\":\"photos\",\"state\":\"deleted\",\"created_at\":\"2026-01-01T00:00:00Z\","
         "\"updated_at\":\"2026-01-01T00:00:00Z\",\"deleted_at\":\"2026-01-01T00:00:00Z\"}";
}

// A fixture with a root and no authority, which is enough for reading files, making reservations
// and looking up aliases.
class StoredReads : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("channel-reads-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    store_.Root = root_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The lambdas reduce Results of different types to a plain Error, empty on success, so the loop
  // can treat the readers alike.
  std::vector<Reader> Readers() {
    return {
        {"share record", kShareRecordLimit, ShareText(),
         [](const std::string& p) { return loadPath(p) ? base::Error() : loadPath(p).error(); }},
        {"upload record", kRecordLimit, UploadText(),
         [](const std::string& p) {
           auto r = loadUploadPath(p);
           return r ? base::Error() : r.error();
         }},
    };
  }

  std::string root_;
  Store store_;
};

TEST_F(StoredReads, LinksFifosAndOversizedFilesAreRefused) {
  for (const Reader& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    const std::string good = root_ + "/good.json";
    Write(good, reader.valid);
    EXPECT_FALSE(reader.read(good)) << reader.read(good).text();

    const std::string link = root_ + "/link.json";
    // The link points to a file that has just been read successfully, so the refusal is due to the
    // link and not to its content.
    fs::create_symlink(good, link);
    EXPECT_TRUE(reader.read(link).is(base::ErrRecordNotRegular)) << reader.read(link).text();

    // A FIFO without a writer would block an ordinary open for good.
    const std::string fifo = root_ + "/fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on its own thread so that the wait for it can be limited to five seconds.
    auto done = std::async(std::launch::async, [&] { return reader.read(fifo); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(done.get().is(base::ErrRecordNotRegular));

    // Valid JSON padded with white space: at the bound it reads, one byte
    // over it is refused before decoding.
    const std::string big = root_ + "/big.json";
    // Padding fills the file to exactly the limit, then to one byte more. The valid text must be
    // no longer than the limit, or the unsigned subtraction would wrap round to a huge count.
    Write(big, reader.valid + std::string(reader.limit - reader.valid.size(), ' '));
    EXPECT_FALSE(reader.read(big)) << reader.read(big).text();
    Write(big, reader.valid + std::string(reader.limit + 1 - reader.valid.size(), ' '));
    EXPECT_TRUE(reader.read(big).is(base::ErrRecordTooLarge));

    // The content is still valid; the group read bit alone causes the refusal.
    Write(good, reader.valid, 0640);
    EXPECT_TRUE(reader.read(good).is(base::ErrRecordNotPrivate));
    EXPECT_TRUE(reader.read(root_ + "/missing.json").is(ErrNotFound));
    // The next reader uses the same names, and neither a symlink nor a FIFO can be created where
    // something already exists.
    fs::remove(good);
    fs::remove(link);
    fs::remove(fifo);
    fs::remove(big);
  }
  EXPECT_EQ(parseUploadRecord(R"({"schema":"torvex.upload-channel/v1"})").error().text(),
            "upload channel record is invalid");
  EXPECT_EQ(parseUploadRecord("[").error().text(), "upload channel record is invalid");
}

TEST_F(StoredReads, ReservationsAndAliasesReadSafely) {
  store_.Authority = nullptr;
  slugReservation want{std::string(kSlugReservationSchema), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                       "acme", "photos", kChannel, base::Time::FromUnix(5)};
  // A FIFO where the slug reservation belongs: refused, nothing written.
  fs::create_directories(root_ + "/slugs/" + want.OwnerRealm);
  ASSERT_EQ(::mkfifo(store_.slugPath(want.OwnerRealm, want.Slug).c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] { return store_.ensureReservation(want); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get().is(base::ErrRecordNotRegular));
  // The absent address file shows that the slug reservation is settled first: when that fails, no
  // address is left behind.
  EXPECT_FALSE(fs::exists(store_.addressPath("acme", "photos")));
  fs::remove(store_.slugPath(want.OwnerRealm, want.Slug));

  ASSERT_FALSE(store_.ensureReservation(want));
  // A reservation belongs to its channel, so repeating it succeeds, while the same slug for
  // another channel id is refused as taken.
  ASSERT_FALSE(store_.ensureReservation(want));  // its own: again
  slugReservation other = want;
  other.ChannelID = "cccccccc-0000-4000-8000-000000000002";
  EXPECT_TRUE(store_.ensureReservation(other).is(ErrSlugTaken));
  // Blanks around an alias are trimmed before the lookup.
  EXPECT_EQ(*store_.OwnerRealmForAlias(" acme "), want.OwnerRealm);

  // The operator's alias names a directory below addresses/ and nothing
  // else: reservations planted where such an alias would lead, each naming
  // that alias, are never found.
  const std::string planted = "ffffffff-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // Each alias is paired with the directory it would reach if simply joined to addresses/: ".."
  // leads to the root and "." to addresses/ itself.
  const struct {
    std::string alias;
    std::string dir;
  } escapes[] = {
      {"../slugs/" + want.OwnerRealm, root_ + "/slugs/" + want.OwnerRealm},
      {"..", root_},
      {".", root_ + "/addresses"},
  };
  for (const auto& e : escapes) {
    SCOPED_TRACE(e.alias);
    slugReservation fake = want;
    fake.Alias = e.alias;
    // The planted realm differs from the real one, so a lookup that followed the alias would
    // return a value no honest reservation holds.
    fake.OwnerRealm = planted;
    ASSERT_FALSE(store_.atomicJSON(e.dir + "/zz-planted.json", 0600, fake));
    EXPECT_TRUE(store_.OwnerRealmForAlias(e.alias).error().is(ErrNotFound));
  }
  for (const std::string& alias : {std::string("a\\b"), std::string("acme/"), std::string("")}) {
    EXPECT_TRUE(store_.OwnerRealmForAlias(alias).error().is(ErrNotFound));
  }
  // The ordinary alias still resolves to its realm with the planted files in place.
  EXPECT_EQ(*store_.OwnerRealmForAlias("acme"), want.OwnerRealm);
  // A link among the address reservations is not followed.
  fs::remove(store_.addressPath("acme", "photos"));
  fs::create_symlink(store_.slugPath(want.OwnerRealm, want.Slug),
                     store_.addressPath("acme", "photos"));
  // The link's target still exists, but with nothing except the link left for this alias the
  // lookup reports not found.
  EXPECT_TRUE(store_.OwnerRealmForAlias("acme").error().is(ErrNotFound));
}

TEST_F(StoredReads, WritersRefuseWhatTheirReadersWould) {
  Accepted huge;
  huge.ChannelID = kChannel;
  huge.UploadID = "dddddddd-0000-4000-8000-000000000001";
  // The event alone fills the limit, so with the other members and the JSON syntax around it the
  // record must exceed it. The write has to fail and leave no file, since a file that large could
  // not be read back.
  huge.Event = std::string(kRecordLimit, 'x');
  const base::Error err = store_.RecordAccepted(huge);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(fs::exists(store_.acceptedPath(huge.ChannelID, huge.UploadID)));
}

}  // namespace
}  // namespace torvex::publicshares::channel
