/*
 * Checks the download service against a fake source, authority and capacity, with a file ledger
 * and cache in a temporary directory. Requests go through the public calls, and the results are
 * judged by the answer, by the bytes the writer reads and by which files exist afterwards. The
 * service and the tests share one settable clock, so expiry is reached by moving it. Two tests run
 * a second thread that holds a transfer lock, to pin down what pruning and lock removal do while
 * another party is at work.
 */
#include "internal/whaleworker/get_service.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/reservations.hpp"
#include "internal/whaleworker/testing.hpp"
#include "internal/whaleworker/transfer_lock.hpp"

namespace torvex::whaleworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = vadir::v1;
using testing::FakeAuthority;
using testing::FakeCapacity;
using testing::FakeSource;

constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kClient = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOtherClient = "cccccccc-bbbb-4ccc-8ddd-ffffffffffff";
constexpr const char* kGen = "11111111-2222-4333-8444-555555555555";
constexpr const char* kTransfer = "22222222-2222-4333-8444-555555555555";
constexpr const char* kToken = "33333333-2222-4333-8444-555555555555";
constexpr const char* kReq = "99999999-2222-4333-8444-555555555555";

class GetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("get-");
    data_ = testing::OffsetBytes(3000);
    source_ = std::make_shared<FakeSource>();
    // Size and hash are those of data_, so a copy made from the source passes verification.
    source_->identity = {kRepo, "big.bin", kGen, 3000, testing::Sha256Of(data_)};
    source_->bytes = data_;
    auto authority = std::make_shared<FakeAuthority>();
    authority->access[kRepo] = "r";
    ledger_ = std::make_shared<repoworker::FileReservationLedger>();
    ledger_->Root = dir_ + "/reservations";
    ledger_->Capacity = std::make_shared<FakeCapacity>();
    svc_.Root = dir_ + "/get-cache";
    svc_.Authority = authority;
    // The service reserves through the locking wrapper, while reserved() looks straight at the
    // files of the ledger beneath; both use the same root.
    svc_.Reservations = std::make_shared<LockedLedger>(ledger_->Root, ledger_);
    svc_.Source = source_;
    // Reads now_ on each call, so a test that moves now_ moves the service's clock too.
    svc_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  v1::Request request(std::string_view op, std::int64_t offset = 0, std::int64_t size = 0,
                      const char* transfer = kTransfer, const char* token = kToken) {
    v1::Request r;
    r.schema = std::string(v1::kSchema);
    r.request_id = kReq;
    r.operation = std::string(op);
    r.identity = source_->identity;
    r.revision = 3;
    r.offset = offset;
    r.payload_size = size;
    // Only these two operations carry a transfer id and token; for the others both arguments are
    // ignored.
    if (op == v1::op::kGetWindow || op == v1::op::kGetRelease) {
      r.transfer_id = transfer;
      r.confirmation_token = token;
    }
    // Discovery starts from the path alone: generation, size and hash are what it has to find.
    if (op == v1::op::kGetDiscover) r.identity = {kRepo, "big.bin", "", 0, ""};
    return r;
  }
  // A window's bytes, read from the file the service hands its writer.
  std::pair<std::string, GetAnswer> window(std::int64_t offset, std::int64_t size,
                                           const char* client = kClient,
                                           const char* token = kToken,
                                           const char* transfer = kTransfer) {
    // Stays empty if the service fails before calling the writer.
    std::string bytes;
    GetAnswer answer = svc_.ServeWindow(
        base::Background(), client, request(v1::op::kGetWindow, offset, size, transfer, token),
        [&](const v1::Result&, const FileWindow& w) -> base::Error {
          bytes.resize(static_cast<std::size_t>(w.size));
          // pread takes an explicit offset, so the descriptor's own position plays no part; a
          // short read fails the check.
          EXPECT_EQ(::pread(w.fd, bytes.data(), bytes.size(), w.offset), w.size);
          return {};
        });
    return {bytes, answer};
  }
  // The ledger keeps one `<key>.json` per reservation directly under its root.
  bool reserved(const std::string& key) {
    return fs::exists(ledger_->Root + "/" + key + ".json");
  }

  std::string dir_, data_;
  base::Time now_ = base::Time::FromUnix(1700000000);
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<repoworker::FileReservationLedger> ledger_;
  GetService svc_;
};

TEST_F(GetServiceTest, WindowsServeOneVerifiedCopy) {
  auto [first, a1] = window(0, 1000);
  // An Error is true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(a1.second) << a1.second.text();
  EXPECT_EQ(first, data_.substr(0, 1000));
  EXPECT_EQ(a1.first.state, "materializing");
  EXPECT_EQ(a1.first.payload_size, 1000);
  EXPECT_EQ(a1.first.transfer_id, kTransfer);
  now_ = now_.add(std::chrono::minutes(5));
  // The last byte of 3000: offset 2999 plus size 1 ends exactly at the end of the file.
  auto [last, a2] = window(2999, 1);
  ASSERT_FALSE(a2.second);
  EXPECT_EQ(last, data_.substr(2999));
  // Two windows, five minutes apart, cost one read of the source.
  EXPECT_EQ(source_->materialized, 1);
  // A later window may extend the expiry but must not shorten it.
  EXPECT_GE(*base::ParseRFC3339(a2.first.expires_at), *base::ParseRFC3339(a1.first.expires_at));
  EXPECT_TRUE(reserved(GetReservationID(kTransfer)));

  // Another token or another client: a conflict that leaves the transfer.
  for (auto [client, token] : {std::pair{kClient, kReq}, std::pair{kOtherClient, kToken}}) {
    // The pairs vary one thing at a time: the owner with a wrong token, then a stranger with the
    // right one.
    auto [none, conflict] = window(0, 10, client, token);
    EXPECT_TRUE(conflict.second.is(ErrGenerationConflict)) << conflict.second.text();
  }
  EXPECT_TRUE(fs::exists(svc_.Root + "/" + kTransfer + "/payload.ready"));

  GetAnswer released = svc_.Release(base::Background(), kClient, request(v1::op::kGetRelease));
  ASSERT_FALSE(released.second) << released.second.text();
  EXPECT_EQ(released.first.state, "local");
  EXPECT_FALSE(fs::exists(svc_.Root + "/" + kTransfer));
  // The lock file has to go as well, or finished transfers would leave their locks piling up under
  // the root.
  EXPECT_FALSE(fs::exists(svc_.Root + "/" + std::string(kTransfer) + ".lock"));
  EXPECT_FALSE(reserved(GetReservationID(kTransfer)));
  // A transfer that never had a window is released just the same.
  EXPECT_FALSE(svc_.Release(base::Background(), kClient, request(v1::op::kGetRelease)).second);
}

TEST_F(GetServiceTest, ExpiredAndRecordlessEntriesArePrunedByAnyRequest) {
  ASSERT_FALSE(window(0, 10).second.second);
  // A directory with no state.json and a reservation to go with it: pruning must give back both.
  fs::create_directories(svc_.Root + "/44444444-2222-4333-8444-555555555555");
  ASSERT_FALSE(svc_.Reservations->Reserve(base::Background(),
                                          GetReservationID("44444444-2222-4333-8444-555555555555"),
                                          10, now_).second);
  // Past the expiry the first window recorded; the other entry has no record and so no expiry to
  // consult.
  now_ = now_.add(std::chrono::hours(25));
  GetAnswer discovered = svc_.Discover(base::Background(), kClient, request(v1::op::kGetDiscover));
  ASSERT_FALSE(discovered.second) << discovered.second.text();
  EXPECT_EQ(discovered.first.identity, source_->identity);
  EXPECT_FALSE(fs::exists(svc_.Root + "/" + kTransfer));
  EXPECT_FALSE(fs::exists(svc_.Root + "/44444444-2222-4333-8444-555555555555"));
  EXPECT_FALSE(reserved(GetReservationID("44444444-2222-4333-8444-555555555555")));
  ASSERT_FALSE(window(0, 10).second.second);
  // The verified copy went with the expired entry, so the source is read a second time.
  EXPECT_EQ(source_->materialized, 2);
}

TEST_F(GetServiceTest, ADamagedEntryFailsOnlyItsOwnTransfer) {
  const std::string damaged = "44444444-2222-4333-8444-555555555555";
  fs::create_directories(svc_.Root + "/" + damaged);
  // The Fd returned by OpenFile lives to the end of the full expression, so the descriptor stays
  // open while WriteAll runs. The text is valid JSON, but "soon" is not a time.
  base::Error ignored = base::WriteAll(
      base::OpenFile(svc_.Root + "/" + damaged + "/state.json", O_WRONLY | O_CREAT, 0600)->get(),
      "{\"schema\":\"torvex.vadir-get-cache/v1\",\"expires_at\":\"soon\"}");
  (void)ignored;
  EXPECT_FALSE(svc_.Discover(base::Background(), kClient, request(v1::op::kGetDiscover)).second);
  EXPECT_FALSE(window(0, 10).second.second);
  // The temporary stream truncates the file and closes it at the end of this statement, leaving a
  // lone brace that is not JSON.
  std::ofstream(svc_.Root + "/" + damaged + "/state.json") << "{";
  EXPECT_FALSE(svc_.Quote(base::Background(), kClient, request(v1::op::kGetQuote)).second);
  // Asked for by its own id, the damaged entry is reported rather than replaced, and its directory
  // stays.
  auto [none, own] = window(0, 10, kClient, kToken, damaged.c_str());
  EXPECT_EQ(own.second.text(), "invalid Vadir GET cache record");
  EXPECT_TRUE(fs::exists(svc_.Root + "/" + damaged));
}

TEST_F(GetServiceTest, DownloadKeysNeverNameUploadReservations) {
  // An upload whose generation id a client reuses as a transfer id.
  ASSERT_FALSE(svc_.Reservations->Reserve(base::Background(), PutReservationID(kTransfer), 10, now_)
                   .second);
  // Both reservations come from the same UUID, so only the way the two ids are formed keeps the
  // download's release from dropping the upload's.
  ASSERT_FALSE(window(0, 10).second.second);
  ASSERT_FALSE(svc_.Release(base::Background(), kClient, request(v1::op::kGetRelease)).second);
  EXPECT_TRUE(reserved(PutReservationID(kTransfer)));
  EXPECT_NE(PutReservationID(kTransfer), GetReservationID(kTransfer));
}

TEST_F(GetServiceTest, PruningLooksAgainUnderTheLock) {
  // A first window between creating its directory and writing its record.
  const std::string path = svc_.Root + "/" + std::string(kTransfer) + ".lock";
  // Without a record the entry looks just like the recordless one that pruning removes.
  fs::create_directories(svc_.Root + "/" + kTransfer);
  std::atomic<bool> locked{false};
  std::thread first([&] {
    base::Error err = WithRemovableLock(base::Background(), path, [&](bool&) -> base::Error {
      // Set once the lock is held, so Quote below cannot start before that; the sleep then leaves
      // time for it to meet the directory still without a record.
      locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The expiry in 2099 lies far beyond the fixture's clock, so once written the record is not
      // due for pruning.
      base::Error write_err = base::WriteAll(
          base::OpenFile(svc_.Root + "/" + kTransfer + "/state.json", O_WRONLY | O_CREAT, 0600)
              ->get(),
          "{\"schema\":\"torvex.vadir-get-cache/v1\",\"client_id\":\"" + std::string(kClient) +
              "\",\"transfer_id\":\"" + kTransfer + "\",\"confirmation_token\":\"" + kToken +
              "\",\"identity\":" + *base::json::EncodeCompact(source_->identity) +
              ",\"revision\":3,\"expires_at\":\"2099-01-01T00:00:00Z\"}");
      return write_err;
    });
    EXPECT_FALSE(err);
  });
  while (!locked) std::this_thread::yield();
  EXPECT_FALSE(svc_.Quote(base::Background(), kClient, request(v1::op::kGetQuote)).second);
  first.join();
  EXPECT_TRUE(fs::exists(svc_.Root + "/" + kTransfer + "/state.json"));
}

TEST(WithRemovableLock, AWaiterOfARemovedFileLocksTheOneThatIsThere) {
  const std::string dir = *base::MakeTempDir("lock-");
  const std::string path = dir + "/t.lock";
  std::atomic<bool> a_in{false};
  std::thread a([&] {
    EXPECT_FALSE(WithRemovableLock(base::Background(), path, [&](bool& remove) {
      a_in = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Asks for the lock file to be removed on the way out, while the main thread may be waiting
      // on that same file.
      remove = true;
      return base::Error();
    }));
  });
  while (!a_in) std::this_thread::yield();
  // If the waiter kept its lock on the unlinked file, a newcomer could lock a fresh file at the
  // path and both would be inside.
  EXPECT_FALSE(WithRemovableLock(base::Background(), path, [&](bool&) {
    // A newcomer opening the path now meets this very lock.
    base::Result<base::Fd> fd = base::OpenFile(path, O_RDWR);
    EXPECT_TRUE(fd);
    if (fd) {
      // flock belongs to the open file description, so a second open conflicts even within one
      // process; LOCK_NB makes it fail at once rather than block.
      EXPECT_NE(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
    }
    return base::Error();
  }));
  a.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvex::whaleworker
