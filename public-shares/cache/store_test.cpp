/*
 * Runs the cache store against real files in a fresh temporary directory, with the clock passed in
 * as an argument and the free-space probe replaced, so expiry and space cases need neither waiting
 * nor a full disk. A test that wants another limit or probe calls make again before its first put.
 * Results are checked twice: through the returned errors and through the files in the key's shard,
 * where an entry is a .data file paired with a .json record. A base::Error is true on failure and
 * a base::Result is true on success, so EXPECT_FALSE on the former asserts success.
 */
#include "public-shares/cache/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/hash.hpp"

namespace torvex::publicshares::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds waits on another thread, so a blocked thread becomes a failed expectation rather than a
// hung run.
constexpr auto kWait = 10s;

// Equals 2027-01-15T08:00:00Z. The record text and the renewed expiry checked below spell that
// date out, so they change together with it.
const base::Time kT0 = base::Time::FromUnix(1'800'000'000);
const base::Duration kTTL = std::chrono::hours(1);

// Gives 2 + 62 = 64 characters with a fixed start, so the keys made here share the shard "ab" and
// one listing shows them together. The store refuses keys that are not hex, so c has to be a hex
// digit.
std::string Key(char c) { return "ab" + std::string(62, c); }

// The source hands out at most `size` bytes per call and then 0, which marks the end. Text and
// position sit behind shared pointers, so the text outlives this call and copies of the source
// continue from one common position.
base::ByteSource FromString(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  return [data, at](char* out, std::size_t size) -> base::Result<std::size_t> {
    std::size_t n = std::min(size, data->size() - *at);
    std::memcpy(out, data->data() + *at, n);
    *at += n;
    return n;
  };
}

// Reports 2^30 blocks of 4096 bytes, 4 TiB, so results do not depend on the disk the tests run on.
storage::StatFS Plenty() {
  return [](const std::string&) -> base::Result<storage::FsStats> {
    return storage::FsStats{1ULL << 30, 4096};
  };
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("cache-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    tmp_ = *dir;
    root_ = tmp_ + "/root";
    // Has to be set before make, which hands options_ to the constructor; tests that swap the
    // probe call make again for the same reason.
    options_.stat_fs = Plenty();
    make(1 << 20);
  }
  // Destroys the store first, so it does not outlive the tree it works on.
  void TearDown() override {
    store_.reset();
    fs::remove_all(tmp_);
  }
  // Builds another store over the same root, so files already there stay; max_size is the cache
  // limit in bytes.
  void make(std::int64_t max_size) {
    store_ = std::make_unique<Store>(Config{root_, kTTL, max_size}, options_);
  }
  // Derives size and digest from the body, so a failure has to come from the key, the limits, a
  // pin or the state of the tree. Tests of wrong sizes or digests call Store::Put directly.
  base::Error put(const std::string& key, const std::string& body, base::Time now = kT0) {
    return store_->Put(key, FromString(body), static_cast<std::int64_t>(body.size()),
                       base::Md5Hex(body), now);
  }
  // Spells out the layout without EntryPath, so a layout change in tree.hpp has to be repeated
  // here.
  std::string path(const std::string& key, std::string_view suffix) const {
    return root_ + "/objects/" + key.substr(0, 2) + "/" + key + std::string(suffix);
  }
  std::string shard(const std::string& key) const { return root_ + "/objects/" + key.substr(0, 2); }
  // Sorts because directory iteration has no defined order. The iterator throws when `dir` does
  // not exist, so it must have been created first.
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads from the reader's current position to the end. A read error is recorded as a failure,
  // but the bytes received so far are still returned.
  std::string read_all(Reader& reader) {
    std::string out;
    base::Result<std::int64_t> n = reader.CopyTo([&](std::string_view b) {
      out.append(b);
      return base::Error();
    });
    EXPECT_TRUE(n) << n.error().text();
    return out;
  }

  std::string tmp_;
  std::string root_;
  StoreOptions options_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, PutThenOpenReadsBackWithItsRecord) {
  const std::string key = Key('1');
  ASSERT_FALSE(put(key, "hello"));
  base::Result<Opened> opened = store_->Open(key, kT0);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->size, 5);
  EXPECT_EQ(read_all(*opened->reader), "hello");
  char two[2];
  // Asks for 2 bytes at offset 3 of "hello", after read_all has already consumed the sequential
  // position.
  base::Result<std::size_t> at = opened->reader->ReadAt(two, 2, 3);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(two, *at), "lo");
  // Without this seek the next read_all would start at the end and return nothing.
  ASSERT_TRUE(opened->reader->Seek(1, SEEK_SET));
  EXPECT_EQ(read_all(*opened->reader), "ello");
  EXPECT_EQ(opened->reader->Stat()->st_size, 5);
  EXPECT_EQ(opened->reader->Name(), path(key, ".data"));
  EXPECT_FALSE(opened->reader->Close());

  // Compares the whole record byte for byte, so field order, indentation and the final newline are
  // fixed too. The expiry is kT0 plus the one hour of kTTL.
  EXPECT_EQ(base::testing::ReadText(path(key, ".json")),
            "{\n  \"schema\": \"torvex.public-share-cache/v1\",\n  \"key\": \"" + key +
                "\",\n  \"size\": 5,\n  \"md5\": \"" + base::Md5Hex("hello") +
                "\",\n  \"created_at\": \"2027-01-15T08:00:00Z\",\n"
                "  \"expires_at\": \"2027-01-15T09:00:00Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path(key, ".json").c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so an extra bit fails the check as well
  // as wrong access bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path(key, ".data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(shard(key).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((root_ + "/objects").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Size 0 is a real entry, not an absent one: Open succeeds and the data file exists with no bytes.
TEST_F(StoreTest, EmptyLeafIsAnEmptyDataFile) {
  const std::string key = Key('2');
  ASSERT_FALSE(put(key, ""));
  EXPECT_EQ(fs::file_size(path(key, ".data")), 0u);
  base::Result<Opened> opened = store_->Open(key, kT0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 0);
  EXPECT_EQ(read_all(*opened->reader), "");
}

// Each case spoils one argument of an otherwise valid Put of a 6-byte body, and the expected text
// shows which rule refused it.
TEST_F(StoreTest, PutFailuresLeaveNothingBehind) {
  const std::string key = Key('3');
  const std::string body = "abcdef";
  const std::string md5 = base::Md5Hex(body);
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string key;
    std::int64_t size;
    std::string md5;
    std::string text;
  };
  // The upper-case digest is well formed and fails only at the comparison, so digests are compared
  // case-sensitively. Putting "z" before md5.substr(1) keeps the length at 32, which leaves the
  // hex rule as the only one broken. A negative size is reported with the same text as one byte
  // above the 1 MiB limit.
  const std::vector<Case> cases = {
      {"longer body", key, 5, md5, "public share cache size mismatch: got 6 want 5"},
      {"shorter body", key, 7, md5, "public share cache size mismatch: got 6 want 7"},
      {"other digest", key, 6, base::Md5Hex("x"), "public share cache md5 mismatch"},
      {"upper-case digest", key, 6, upper, "public share cache md5 mismatch"},
      {"short digest", key, 6, md5.substr(1), "public share cache md5 is invalid"},
      {"digest not hex", key, 6, "z" + md5.substr(1), "public share cache md5 is invalid"},
      {"negative size", key, -1, md5, "public share leaf exceeds cache limit"},
      {"size above capacity", key, (1 << 20) + 1, md5, "public share leaf exceeds cache limit"},
      {"short key", key.substr(1), 6, md5, "public share cache key is invalid"},
      {"key not hex", "g" + key.substr(1), 6, md5, "public share cache key is invalid"},
  };
  for (const Case& c : cases) {
    base::Error err = store_->Put(c.key, FromString(body), c.size, c.md5, kT0);
    EXPECT_EQ(err.text(), c.text) << c.name;
    // A refusal may come before the shard directory is created, so its absence is fine; if it
    // exists, not even a temporary file may remain in it.
    if (fs::exists(shard(key))) {
      EXPECT_TRUE(names(shard(key)).empty()) << c.name;
    }
    // Looks up the intact key, not c.key, to show that the failed Put published nothing under it.
    EXPECT_TRUE(store_->Open(key, kT0).error().is(ErrMiss)) << c.name;
  }
}

// Each configuration has one unusable field: an empty root, a relative root, a zero lifetime or a
// zero limit. Construction still succeeds and the calls themselves refuse; their other arguments
// are valid, so the configuration is the only cause.
TEST_F(StoreTest, IncompleteConfigurationIsRefusedEverywhere) {
  for (const Config& config : {Config{"", kTTL, 10}, Config{"relative", kTTL, 10},
                               Config{root_, base::Duration{}, 10}, Config{root_, kTTL, 0}}) {
    Store store(config, options_);
    EXPECT_TRUE(store.Put(Key('1'), FromString(""), 0, base::Md5Hex(""), kT0).is(ErrConfigIncomplete));
    EXPECT_TRUE(store.Open(Key('1'), kT0).error().is(ErrConfigIncomplete));
    EXPECT_TRUE(store.Pin(Key('1'), kT0).error().is(ErrConfigIncomplete));
    EXPECT_TRUE(store.Flush(kT0).second.is(ErrConfigIncomplete));
  }
}

TEST_F(StoreTest, PinnedKeyKeepsItsDataAndRefusesOtherContent) {
  const std::string key = Key('4');
  ASSERT_FALSE(put(key, "same"));
  base::Result<Pinned> pinned = store_->Pin(key, kT0);
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(pinned->size, 4);
  struct stat before {};
  ASSERT_EQ(::stat(path(key, ".data").c_str(), &before), 0);

  const base::Time later = kT0.add(std::chrono::minutes(10));
  // Putting the same content under a pin renews only the record. The unchanged inode shows that
  // the data file was not replaced, and the expiry moves to 08:10 plus one hour, 09:10.
  ASSERT_FALSE(put(key, "same", later));
  struct stat after {};
  ASSERT_EQ(::stat(path(key, ".data").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_NE(base::testing::ReadText(path(key, ".json")).find("2027-01-15T09:10:00Z"), std::string::npos);

  const std::string meta = base::testing::ReadText(path(key, ".json"));
  // "diff" is as long as "same", so only the digest can tell them apart; "longer" covers a
  // different size.
  EXPECT_TRUE(put(key, "diff", later).is(ErrActiveEntry));
  EXPECT_TRUE(put(key, "longer", later).is(ErrActiveEntry));
  EXPECT_EQ(base::testing::ReadText(path(key, ".json")), meta);
  EXPECT_EQ(base::testing::ReadText(path(key, ".data")), "same");
  // The two names are the data file and its record, so the refused puts left no temporary file.
  EXPECT_EQ(names(shard(key)).size(), 2u);

  // Closing the lease drops the last pin, after which the same replacement goes through.
  EXPECT_FALSE(pinned->lease->Close());
  EXPECT_FALSE(put(key, "diff", later));
  EXPECT_EQ(base::testing::ReadText(path(key, ".data")), "diff");
}

// With a limit of 10, replacing 8 bytes by 9 counts as 9, not 17. Then 9 + 2 is refused, 9 + 1
// fills the cache exactly, and one more byte is too much. Only leaf bytes count, since a single
// record is already longer than 10.
TEST_F(StoreTest, ReplacementCountsTheOldSizeAsFree) {
  make(10);
  ASSERT_FALSE(put(Key('5'), "12345678"));
  EXPECT_FALSE(put(Key('5'), "123456789"));
  EXPECT_TRUE(put(Key('6'), "12").is(ErrCapacity));
  EXPECT_FALSE(put(Key('6'), "1"));
  EXPECT_EQ(put(Key('7'), "1").text(), "public share cache capacity exceeded");
}

TEST_F(StoreTest, FreeSpaceBelowTheReserveIsUnavailable) {
  options_.stat_fs = [](const std::string&) -> base::Result<storage::FsStats> {
    // Rounding down to whole blocks leaves at most 3 bytes above the reserve, so 5000 bytes cannot
    // fit although the 1 MiB cache limit has room.
    return storage::FsStats{(storage::kSpaceReserve + 3) / 4096, 4096};
  };
  make(1 << 20);
  base::Error err = put(Key('1'), std::string(5000, 'x'));
  EXPECT_TRUE(err.is(storage::ErrUnavailable)) << err.text();
  EXPECT_TRUE(!fs::exists(shard(Key('1'))) || names(shard(Key('1'))).empty());
}

// Expiry is an exclusive bound: one nanosecond before it the entry opens, at the exact instant it
// misses.
TEST_F(StoreTest, OpenMissesFromExpiryOn) {
  const std::string key = Key('8');
  ASSERT_FALSE(put(key, "x"));
  const base::Time expires = kT0.add(kTTL);
  base::Result<Opened> before = store_->Open(key, expires.add(-std::chrono::nanoseconds(1)));
  ASSERT_TRUE(before) << before.error().text();
  // An open reader pins the entry, and the expired pair would then be kept instead of removed by
  // the next Open.
  ASSERT_FALSE(before->reader->Close());
  base::Result<Opened> at = store_->Open(key, expires);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().is(ErrMiss));
  // The lookup itself removed both files; no sweep or flush has run.
  EXPECT_FALSE(fs::exists(path(key, ".data")));
  EXPECT_FALSE(fs::exists(path(key, ".json")));
}

// The record says 5 bytes and the file holds 3. The first Open removes the pair and reports a
// miss, so the second finds nothing and returns the plain miss text.
TEST_F(StoreTest, DataOfTheWrongSizeIsRemovedThenAPlainMiss) {
  const std::string key = Key('9');
  ASSERT_FALSE(put(key, "12345"));
  ASSERT_EQ(::truncate(path(key, ".data").c_str(), 3), 0);
  base::Result<Opened> first = store_->Open(key, kT0);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrMiss));
  EXPECT_TRUE(names(shard(key)).empty());
  base::Result<Opened> second = store_->Open(key, kT0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "public share cache miss");
}

// A directory in place of the data gets an error of its own rather than a miss, and the record
// stays, unlike the wrong-size case above.
TEST_F(StoreTest, DataThatIsNotARegularFileIsReportedAndKept) {
  const std::string key = Key('a');
  ASSERT_FALSE(put(key, "12345"));
  fs::remove(path(key, ".data"));
  fs::create_directory(path(key, ".data"));
  EXPECT_TRUE(store_->Open(key, kT0).error().is(ErrDataNotRegular));
  EXPECT_TRUE(fs::exists(path(key, ".json")));
}

TEST_F(StoreTest, LeaseOpensAfterExpiryAndSweepsCountItActive) {
  const std::string key = Key('b');
  ASSERT_FALSE(put(key, "leaf"));
  // Keeps a copy of the record, because its length is needed for the byte count after the sweep
  // has deleted the original.
  fs::copy_file(path(key, ".json"), tmp_ + "/meta-size");
  base::Result<Pinned> pinned = store_->Pin(key, kT0);
  ASSERT_TRUE(pinned);
  const base::Time late = kT0.add(kTTL).add(std::chrono::minutes(1));
  // The reader obtained through the lease holds a pin of its own, so closing the lease alone does
  // not free the entry.
  base::Result<std::unique_ptr<Reader>> reader = pinned->lease->Open();
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(read_all(**reader), "leaf");
  EXPECT_TRUE(store_->Open(key, late).error().is(ErrMiss));  // expired, kept while pinned

  storage::SweepOutcome swept = store_->Sweep(base::Background(), late);
  EXPECT_FALSE(swept.second) << swept.second.text();
  // The entry is due for removal but pinned, so it counts as active and not as a removed entry.
  EXPECT_EQ(swept.first.Active, 1);
  EXPECT_EQ(swept.first.Entries, 0);
  EXPECT_FALSE(pinned->lease->Close());
  swept = store_->Sweep(base::Background(), late);
  EXPECT_EQ(swept.first.Active, 1);  // the reader still pins it
  EXPECT_FALSE((*reader)->Close());
  swept = store_->Sweep(base::Background(), late);
  EXPECT_FALSE(swept.second);
  EXPECT_EQ(swept.first.Active, 0);
  EXPECT_EQ(swept.first.Entries, 1);
  // The two files are the data and its record; the bytes are the 4 of "leaf" plus the length of
  // that record.
  EXPECT_EQ(swept.first.Files, 2);
  EXPECT_EQ(swept.first.Bytes,
            4 + static_cast<std::int64_t>(fs::file_size(tmp_ + "/meta-size")));
  EXPECT_TRUE(pinned->lease->Open().error().is(ErrLeaseClosed));
}

TEST_F(StoreTest, MetadataSizeLimit) {
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    // The two sizes use different keys, so each starts from a freshly stored record.
    const std::string key = Key(size == 65536 ? 'c' : 'd');
    ASSERT_FALSE(put(key, "xy"));
    std::string text = base::testing::ReadText(path(key, ".json"));
    // Inserts spaces right after the opening brace, where JSON allows them, so the record differs
    // from a valid one only in length.
    text.insert(1, size - text.size(), ' ');
    ASSERT_EQ(text.size(), size);
    ASSERT_TRUE(base::testing::WriteText(path(key, ".json"), text));
    base::Result<Opened> opened = store_->Open(key, kT0);
    EXPECT_EQ(opened.has_value(), size == 65536) << size;
  }
}

TEST_F(StoreTest, SweepOfAnEmptyRoot) {
  fs::create_directories(root_);
  storage::SweepOutcome swept = store_->Sweep(base::Background(), kT0);
  EXPECT_FALSE(swept.second);
  EXPECT_EQ(swept.first.Files, 0);
  fs::create_directories(root_ + "/objects");
  swept = store_->Sweep(base::Background(), kT0);
  EXPECT_FALSE(swept.second);
  // One sum serves for all four counters, none of which goes below zero.
  EXPECT_EQ(swept.first.Files + swept.first.Entries + swept.first.Bytes + swept.first.Active, 0);
}

// Only a known prefix, digits and the exact ending .tmp make a temporary name. Two of the six
// files match, 3 bytes each, hence 6 bytes; temporary files do not count as entries.
TEST_F(StoreTest, SweepRemovesOnlyTemporaryNames) {
  const std::string dir = root_ + "/objects/ab";
  fs::create_directories(dir);
  for (const char* name : {".leaf-12.tmp", ".metadata-7.tmp", ".leaf-x.tmp", ".leaf-.tmp",
                           "readme.txt", ".leaf-1.tmpx"}) {
    ASSERT_TRUE(base::testing::WriteText(dir + "/" + name, "abc"));
  }
  // "zz" is not a shard name and the other file lies directly under objects, so the sweep reaches
  // neither, although both names have the temporary form.
  fs::create_directories(root_ + "/objects/zz");
  ASSERT_TRUE(base::testing::WriteText(root_ + "/objects/zz/.leaf-3.tmp", "abc"));
  ASSERT_TRUE(base::testing::WriteText(root_ + "/objects/.leaf-4.tmp", "abc"));
  storage::SweepOutcome swept = store_->Sweep(base::Background(), kT0);
  EXPECT_FALSE(swept.second) << swept.second.text();
  EXPECT_EQ(swept.first.Files, 2);
  EXPECT_EQ(swept.first.Bytes, 6);
  EXPECT_EQ(swept.first.Entries, 0);
  EXPECT_EQ(names(dir), (std::vector<std::string>{".leaf-.tmp", ".leaf-1.tmpx", ".leaf-x.tmp",
                                                  "readme.txt"}));
  EXPECT_TRUE(fs::exists(root_ + "/objects/zz/.leaf-3.tmp"));
  EXPECT_TRUE(fs::exists(root_ + "/objects/.leaf-4.tmp"));
}

TEST_F(StoreTest, SweepOrphansBothWays) {
  const std::string data_only = Key('e');
  const std::string meta_only = Key('f');
  const std::string pinned_key = Key('0');
  for (const std::string& key : {data_only, meta_only, pinned_key}) ASSERT_FALSE(put(key, "abc"));
  base::Result<Pinned> pinned = store_->Pin(pinned_key, kT0);
  ASSERT_TRUE(pinned);
  // Deletes one half of each pair directly on disk. The pinned key loses its record but must keep
  // its data, because the lease still refers to it.
  fs::remove(path(data_only, ".json"));
  fs::remove(path(pinned_key, ".json"));
  fs::remove(path(meta_only, ".data"));
  storage::SweepOutcome swept = store_->Sweep(base::Background(), kT0);
  EXPECT_FALSE(swept.second) << swept.second.text();
  EXPECT_EQ(swept.first.Active, 1);
  EXPECT_EQ(swept.first.Entries, 1);  // the metadata without data
  EXPECT_EQ(swept.first.Files, 2);    // that metadata and the orphaned data
  EXPECT_FALSE(fs::exists(path(data_only, ".data")));
  EXPECT_FALSE(fs::exists(path(meta_only, ".json")));
  EXPECT_TRUE(fs::exists(path(pinned_key, ".data")));
}

// The sweep reports the link without removing it. A Put of an unrelated key fails as well, so a
// single link blocks filling until it is gone.
TEST_F(StoreTest, LinkAmongEntriesIsReportedAndFailsEveryPut) {
  const std::string key = Key('1');
  fs::create_directories(shard(key));
  fs::create_symlink("/etc/passwd", path(key, ".data"));
  storage::SweepOutcome swept = store_->Sweep(base::Background(), kT0);
  EXPECT_TRUE(swept.second.is(ErrSymlink)) << swept.second.text();
  EXPECT_EQ(swept.second.text(), "symlink in cache objects");
  EXPECT_TRUE(fs::is_symlink(path(key, ".data")));
  EXPECT_TRUE(put(Key('2'), "x").is(ErrSymlink));
  EXPECT_TRUE(put(key, "x").is(ErrSymlink));
  fs::remove(path(key, ".data"));
  EXPECT_FALSE(put(key, "x"));
}

// Puts a plain file first where objects belongs and then where the shard belongs; each level is
// refused with its own error.
TEST_F(StoreTest, ObjectsThatIsNotADirectory) {
  fs::create_directories(root_);
  ASSERT_TRUE(base::testing::WriteText(root_ + "/objects", "x"));
  storage::SweepOutcome swept = store_->Sweep(base::Background(), kT0);
  EXPECT_TRUE(swept.second.is(ErrObjectsNotDirectory));
  fs::remove(root_ + "/objects");
  fs::create_directories(root_ + "/objects");
  ASSERT_TRUE(base::testing::WriteText(shard(Key('1')), "x"));
  // Open may answer either way here, while Put has to name the problem.
  EXPECT_TRUE(store_->Open(Key('1'), kT0).error().is(ErrMiss) ||
              store_->Open(Key('1'), kT0).error().is(ErrNotRealDirectory));
  EXPECT_TRUE(put(Key('1'), "x").is(ErrNotRealDirectory));
}

TEST_F(StoreTest, SweepIsBusyWhileTheStoreIsHeld) {
  // Lives outside the probe because the destructor of a future from std::async waits for its
  // thread; inside the probe that wait would happen with the store mutex held.
  std::future<storage::SweepOutcome> during;
  options_.stat_fs = [&](const std::string&) -> base::Result<storage::FsStats> {
    // Measuring free space happens under the store mutex.
    during = std::async(std::launch::async, [&] { return store_->Sweep(base::Background(), kT0); });
    // The sweep has to return while the put still holds the mutex, so it may not wait for the
    // lock.
    EXPECT_EQ(during.wait_for(kWait), std::future_status::ready);
    return storage::FsStats{1ULL << 30, 4096};
  };
  make(1 << 20);
  ASSERT_FALSE(put(Key('1'), "x"));
  storage::SweepOutcome swept = during.get();
  EXPECT_EQ(swept.second.text(), "cache maintenance busy: active store operation");
  EXPECT_EQ(swept.first.Files + swept.first.Entries + swept.first.Active, 0);
}

TEST_F(StoreTest, ClosingTwiceDropsThePinOnce) {
  const std::string key = Key('2');
  ASSERT_FALSE(put(key, "one"));
  base::Result<Opened> a = store_->Open(key, kT0);
  base::Result<Opened> b = store_->Open(key, kT0);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->reader->Close());
  // The pin count must go from 2 to 1, not 0. If a second Close dropped another pin, "two" would
  // replace data that b is still reading.
  EXPECT_FALSE(a->reader->Close());
  EXPECT_TRUE(put(key, "two").is(ErrActiveEntry));
  EXPECT_FALSE(b->reader->Close());
  ASSERT_FALSE(put(key, "two"));

  base::Result<Pinned> first = store_->Pin(key, kT0);
  base::Result<Pinned> second = store_->Pin(key, kT0);
  ASSERT_TRUE(first && second);
  // Leases follow the same rule: the second one still pins the key after the first was closed
  // twice.
  EXPECT_FALSE(first->lease->Close());
  EXPECT_FALSE(first->lease->Close());
  EXPECT_TRUE(put(key, "six").is(ErrActiveEntry));
  EXPECT_FALSE(second->lease->Close());
  EXPECT_FALSE(put(key, "six"));
}

// A body that hands out its bytes only once released.
struct StalledBody {
  std::promise<void> started;
  std::promise<void> release;
  // Declared after `release`, since members are initialised in declaration order and this one is
  // built from it.
  std::shared_future<void> released = release.get_future().share();
  std::string bytes;
  std::size_t at = 0;

  // The source captures `this`, so the body must outlive the Put that reads from it.
  base::ByteSource source() {
    return [this](char* out, std::size_t size) -> base::Result<std::size_t> {
      // `at` is 0 only on the first read as long as `bytes` is not empty. A promise can be set
      // once, and another set_value would throw.
      if (at == 0) {
        started.set_value();
        if (released.wait_for(kWait) != std::future_status::ready) {
          return base::Fail(base::Error::New("stalled body never released"));
        }
      }
      std::size_t n = std::min(size, bytes.size() - at);
      std::memcpy(out, bytes.data() + at, n);
      at += n;
      if (n == 0) at = bytes.size() + 1;
      return n;
    };
  }
};

TEST_F(StoreTest, StalledFillHoldsUpNeitherReadsNorSweepsAndReservesItsBytes) {
  make(100);
  const std::string cached = Key('3');
  ASSERT_FALSE(put(cached, "cached"));
  StalledBody body;
  body.bytes = std::string(60, 'z');
  const std::string slow = Key('4');
  // Declared after `body`, so on an early return the future is destroyed first and waits for the
  // fill before the body goes away.
  std::future<base::Error> fill = std::async(std::launch::async, [&] {
    return store_->Put(slow, body.source(), 60, base::Md5Hex(body.bytes), kT0);
  });
  // From here until the release the fill is stopped inside its first body read.
  ASSERT_EQ(body.started.get_future().wait_for(kWait), std::future_status::ready);

  base::Result<Opened> other = store_->Open(cached, kT0);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(read_all(*other->reader), "cached");
  EXPECT_FALSE(other->reader->Close());

  // Taken in the middle of the fill, so the comparison after the sweep shows that the fill's files
  // were left alone.
  const std::vector<std::string> during = names(shard(slow));
  storage::SweepOutcome swept = store_->Sweep(base::Background(), kT0);
  EXPECT_FALSE(swept.second) << swept.second.text();
  EXPECT_EQ(swept.first.Files, 0);
  EXPECT_EQ(names(shard(slow)), during);

  // 6 stored + 60 reserved + 40 > 100.
  EXPECT_EQ(put(Key('5'), std::string(40, 'y')).text(), "public share cache capacity exceeded");
  // 6 + 60 + 30 = 96 stays within 100, so other keys can still be filled beside the reservation.
  EXPECT_FALSE(put(Key('5'), std::string(30, 'y')));

  body.release.set_value();
  ASSERT_EQ(fill.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(fill.get());
  base::Result<Opened> filled = store_->Open(slow, kT0);
  ASSERT_TRUE(filled);
  EXPECT_EQ(read_all(*filled->reader), body.bytes);
  EXPECT_EQ(names(shard(slow)).size(), 6u);  // three entries, no temporary file
}

// Lookups treat a malformed key as a plain miss, whereas Put reports it as an invalid key.
TEST_F(StoreTest, LookupsOfMissingExpiredOrInvalidKeysMiss) {
  const std::string key = Key('8');
  EXPECT_TRUE(store_->Open(key, kT0).error().is(ErrMiss));
  EXPECT_TRUE(store_->Pin(key, kT0).error().is(ErrMiss));
  EXPECT_TRUE(store_->Open("xyz", kT0).error().is(ErrMiss));
  EXPECT_TRUE(store_->Pin(std::string(64, 'z'), kT0).error().is(ErrMiss));
  ASSERT_FALSE(put(key, "abc"));
  // Pin applies the same expiry bound as Open and also removes what has expired.
  base::Result<Pinned> expired = store_->Pin(key, kT0.add(kTTL));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(ErrMiss));
  EXPECT_FALSE(fs::exists(path(key, ".json")));
  // A broken record is removed with its data.
  ASSERT_FALSE(put(key, "abc"));
  ASSERT_TRUE(base::testing::WriteText(path(key, ".json"), "{}"));
  EXPECT_TRUE(store_->Open(key, kT0).error().is(ErrMiss));
  EXPECT_TRUE(names(shard(key)).empty());
}

// At 09:00 the entry put at 08:00 has just expired, while the one put at 08:30 lasts until 09:30
// and still opens.
TEST_F(StoreTest, FlushRemovesExpiredEntries) {
  ASSERT_FALSE(put(Key('6'), "a"));
  ASSERT_FALSE(put(Key('7'), "b", kT0.add(std::chrono::minutes(30))));
  auto [removed, err] = store_->Flush(kT0.add(kTTL));
  EXPECT_FALSE(err);
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(store_->Open(Key('7'), kT0.add(kTTL)));
}

}  // namespace
}  // namespace torvex::publicshares::cache
