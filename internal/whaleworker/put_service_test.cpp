/*
 * Drives PutService through whole uploads against a Journal, a PathQueue and a file reservation
 * ledger in a temporary directory, with fakes for access, free space and publication. The tests
 * send windows through send(), then check both the answer and what is left on disk: the partial
 * payload, the queue record and the reservation. Journal, queue and service read the same now_
 * through lambdas, so a test ages a generation by moving that one field. Each test gets its own
 * directory, so no state passes from one to the next.
 */
#include "internal/whaleworker/put_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/files.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/reservations.hpp"
#include "internal/whaleworker/testing.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::whaleworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = vadir::v1;
using testing::FakeAuthority;
using testing::FakeCapacity;
using testing::FakePublisher;

constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kClient = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Every window carries this same request id, so no test tells two requests apart by it.
constexpr const char* kReq = "99999999-2222-4333-8444-555555555555";

// The fakes are held by shared_ptr beside the service, so a test can change access, space or the
// publisher's outcome between two calls.
class PutServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("put-");
    authority_ = std::make_shared<FakeAuthority>();
    authority_->access[kRepo] = "rw";
    capacity_ = std::make_shared<FakeCapacity>();
    auto ledger = std::make_shared<repoworker::FileReservationLedger>();
    ledger->Root = dir_ + "/reservations";
    ledger->Capacity = capacity_;
    publisher_ = std::make_shared<FakePublisher>();
    // The lambda captures the fixture, not a time, so later changes of now_ reach the journal.
    svc_.Journal = {dir_ + "/generations", [this] { return now_; }};
    svc_.Queue = {dir_ + "/queues", [this] { return now_; }};
    svc_.Authority = authority_;
    // The wrapper gets the inner ledger's own root, so its lock file lies in the directory where
    // reserved() looks for the records.
    svc_.Reservations = std::make_shared<LockedLedger>(ledger->Root, ledger);
    svc_.Publisher = publisher_;
    svc_.Now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The 35 characters of g and gen make a 36-character UUID, so gen has to be a lower-case hex
  // digit. Size and digest come from the whole of data, even when a test then sends only part of
  // it.
  v1::Identity identity(const std::string& data, char gen = 'a', const char* path = "big.bin") {
    std::string g = "11111111-2222-4333-8444-55555555555";
    g.push_back(gen);
    return {kRepo, path, g, static_cast<std::int64_t>(data.size()), testing::Sha256Of(data)};
  }
  // Offset and size are taken as given, so a test can declare a window that overlaps, skips ahead
  // or promises more bytes than follow.
  v1::Request window(const v1::Identity& id, std::int64_t offset, std::int64_t size) {
    v1::Request r;
    r.schema = std::string(v1::kSchema);
    r.request_id = kReq;
    r.operation = std::string(v1::op::kPutWindow);
    r.identity = id;
    r.offset = offset;
    r.payload_size = size;
    return r;
  }
  // One window whose payload stream holds `bytes` (possibly fewer than due).
  PutAnswer send(const v1::Identity& id, std::int64_t offset, std::int64_t size,
                 const std::string& bytes, bool* ready_called = nullptr) {
    v1::BufferedReader in = v1::BufferedReader::FromBytes(bytes);
    return svc_.ServeWindow(base::Background(), kClient, in,
                            [&](const v1::Result&) -> base::Error {
                              // The flag is only ever set here; a caller that starts it at false
                              // learns whether the service refused the window before reaching the
                              // callback.
                              if (ready_called) *ready_called = true;
                              return {};
                            },
                            window(id, offset, size));
  }
  std::string partial(const v1::Identity& id) {
    return svc_.Journal.Dir(id.generation_id) + "/payload.partial";
  }
  // The ledger files a reservation under the derived UUID, not under the generation id itself, so
  // the lookup has to derive it too.
  bool reserved(const v1::Identity& id) {
    return fs::exists(dir_ + "/reservations/" + PutReservationID(id.generation_id) + ".json");
  }

  std::string dir_;
  base::Time now_ = base::Time::FromUnix(1700000000);
  std::shared_ptr<FakeAuthority> authority_;
  std::shared_ptr<FakeCapacity> capacity_;
  std::shared_ptr<FakePublisher> publisher_;
  PutService svc_;
};

// Follows 1000 bytes through 0 to 400, two refused offsets, a window cut short at 520, and a
// resumed window from 400 to 1000.
TEST_F(PutServiceTest, WindowsResumeAtTheDurableOffsetAndCommitOnce) {
  const std::string data = testing::OffsetBytes(1000);
  const v1::Identity id = identity(data);
  PutAnswer first = send(id, 0, 400, data.substr(0, 400));
  ASSERT_FALSE(first.second) << first.second.text();
  EXPECT_EQ(first.first.offset, 400);
  EXPECT_EQ(first.first.state, "receiving");
  EXPECT_TRUE(reserved(id));

  // A repeat of the answered window, and one beyond the durable offset.
  for (std::int64_t offset : {0, 500}) {
    // Offset 0 lies behind the durable 400 and offset 500 beyond it. Both are refused before the
    // ready callback, and the answer carries 400 so that the client knows where to resume.
    bool ready = false;
    PutAnswer conflict = send(id, offset, 100, data.substr(offset, 100), &ready);
    EXPECT_TRUE(conflict.second.is(ErrOffsetConflict));
    EXPECT_EQ(conflict.first.offset, 400);
    EXPECT_FALSE(ready);
  }
  // A window cut short keeps the durable offset; its bytes are cut next time.
  PutAnswer cut = send(id, 400, 300, data.substr(400, 120));
  EXPECT_NE(cut.second.text().find("Vadir window ended after 120 of 300 bytes"), std::string::npos)
      << cut.second.text();
  EXPECT_EQ(cut.first.offset, 400);
  // The file holds 400 + 120 = 520 bytes while the recorded offset stays at 400; the offset, not
  // the file's length, says what counts.
  EXPECT_EQ(fs::file_size(partial(id)), 520u);
  PutAnswer status = svc_.Status(base::Background(), kClient, id);
  ASSERT_FALSE(status.second);
  EXPECT_EQ(status.first.offset, 400);

  // Sends from 400 again. If the 120 stray bytes stayed in front of these 600, the digest over the
  // payload would not match and the state would not become committing.
  PutAnswer rest = send(id, 400, 600, data.substr(400));
  ASSERT_FALSE(rest.second) << rest.second.text();
  EXPECT_EQ(rest.first.state, "committing");
  EXPECT_EQ(rest.first.offset, 1000);

  PutAnswer commit = svc_.Commit(base::Background(), kClient, id);
  ASSERT_FALSE(commit.second) << commit.second.text();
  EXPECT_EQ(commit.first.state, "published");
  EXPECT_EQ(commit.first.revision, 5);
  EXPECT_EQ(publisher_->publishes, 1);
  EXPECT_FALSE(reserved(id));
  EXPECT_FALSE(fs::exists(partial(id)));  // published: the payload is no longer needed
  // A client that lost the first answer may commit again: it gets the recorded revision 5, and the
  // publish count stays at 1.
  PutAnswer again = svc_.Commit(base::Background(), kClient, id);
  ASSERT_FALSE(again.second);
  EXPECT_EQ(again.first.revision, 5);
  EXPECT_EQ(publisher_->publishes, 1);
}

TEST_F(PutServiceTest, MismatchRejectsAndFreesThePath) {
  const std::string data = testing::OffsetBytes(64);
  v1::Identity id = identity(data);
  std::string wrong = data;
  // Flipping one bit keeps the length at 64, so only the digest can tell the payload from the
  // announced one.
  wrong[10] ^= 1;
  PutAnswer answer = send(id, 0, 64, wrong);
  EXPECT_TRUE(answer.second.is(ErrDigestMismatch));
  EXPECT_EQ(answer.first.state, "rejected");
  EXPECT_FALSE(reserved(id));
  EXPECT_FALSE(fs::exists(partial(id)));
  // The queue record has to go with the rejection, or the next generation for this path would wait
  // behind a dead one.
  EXPECT_FALSE(fs::exists(svc_.Queue.RecordPath(id)));
  EXPECT_EQ(svc_.Commit(base::Background(), kClient, id).second.text(), "Vadir PUT is terminal");
}

// Both generations have the same path and content and differ only in their id, so the path alone
// makes them compete.
TEST_F(PutServiceTest, OneGenerationPerPath) {
  const std::string data = testing::OffsetBytes(100);
  const v1::Identity a = identity(data, 'a'), b = identity(data, 'b');
  ASSERT_FALSE(send(a, 0, 50, data.substr(0, 50)).second);
  // The second try must find b still at position 1; a retry that queued it anew would move it
  // back.
  for (int i = 0; i < 2; ++i) {
    PutAnswer busy = send(b, 0, 50, data.substr(0, 50));
    const BusyError* e = busy.second.as<BusyError>();
    ASSERT_NE(e, nullptr) << busy.second.text();
    EXPECT_EQ(e->Position, 1);
  }
  ASSERT_FALSE(send(a, 50, 50, data.substr(50)).second);
  // The commit gives up the path, which lets b's first window through without any further call for
  // a.
  ASSERT_FALSE(svc_.Commit(base::Background(), kClient, a).second);
  EXPECT_FALSE(send(b, 0, 50, data.substr(0, 50)).second);
}

TEST_F(PutServiceTest, AccessAndSpace) {
  const std::string data = testing::OffsetBytes(100);
  const v1::Identity id = identity(data);
  // Read access is not enough to send a window or to commit, though it is enough for Status
  // further down.
  authority_->access[kRepo] = "r";
  EXPECT_TRUE(send(id, 0, 100, data).second.is(ErrAccessDenied));
  EXPECT_TRUE(svc_.Commit(base::Background(), kClient, id).second);
  authority_->access[kRepo] = "rw";
  // The 1000 free bytes would hold the 100-byte payload but not what RequiredBytes(100) asks for,
  // so the window is refused before the ready callback.
  capacity_->available = 1000;
  bool ready = false;
  PutAnswer full = send(id, 0, 100, data, &ready);
  const InsufficientSpaceError* e = full.second.as<InsufficientSpaceError>();
  ASSERT_NE(e, nullptr) << full.second.text();
  EXPECT_EQ(e->AvailableBytes, 1000);
  EXPECT_EQ(e->RequiredBytes, repoworker::RequiredBytes(100));
  EXPECT_TRUE(full.second.is(repoworker::ErrReservationUnavailable));
  EXPECT_FALSE(ready);
  authority_->access[kRepo] = "r";
  PutAnswer status = svc_.Status(base::Background(), kClient, id);
  EXPECT_FALSE(status.second) << status.second.text();
  // With no entry for the repository even Status is denied.
  authority_->access.clear();
  EXPECT_TRUE(svc_.Status(base::Background(), kClient, id).second.is(ErrAccessDenied));
}

TEST_F(PutServiceTest, AnAbandonedHolderIsCancelledWhenItsLockIsFree) {
  const std::string data = testing::OffsetBytes(100);
  const v1::Identity a = identity(data, 'a'), b = identity(data, 'b');
  ASSERT_FALSE(send(a, 0, 50, data.substr(0, 50)).second);
  // 23 hours is still below the default limit of 24, so a keeps the path; the two hours added next
  // bring its idle time to 25.
  now_ = now_.add(std::chrono::hours(23));
  EXPECT_NE(send(b, 0, 50, data.substr(0, 50)).second.as<BusyError>(), nullptr);
  now_ = now_.add(std::chrono::hours(2));
  // Still busy while another process holds the holder's window lock.
  ASSERT_FALSE(repoworker::WithFileLock(svc_.Journal.Dir(a.generation_id) + "/.window.lock", [&] {
    EXPECT_NE(send(b, 0, 50, data.substr(0, 50)).second.as<BusyError>(), nullptr);
    return base::Error();
  }));
  // With the lock free, this one window both cancels a and takes the path for b.
  PutAnswer took = send(b, 0, 50, data.substr(0, 50));
  ASSERT_FALSE(took.second) << took.second.text();
  base::Result<std::optional<Record>> old = svc_.Journal.Load(a.generation_id);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->State, "cancelled");
  EXPECT_FALSE(fs::exists(partial(a)));
  EXPECT_FALSE(reserved(a));
}

// An upload whose commit answered an error may still have reached the repository. Before such a
// holder is given up, the publisher is asked for it, and a revision found there is recorded.
TEST_F(PutServiceTest, AnAbandonedCommitThatLandedIsPublishedNotCancelled) {
  const std::string data = testing::OffsetBytes(100);
  const v1::Identity a = identity(data, 'a'), b = identity(data, 'b');
  ASSERT_FALSE(send(a, 0, 100, data).second);
  publisher_->fail = true;
  EXPECT_TRUE(svc_.Commit(base::Background(), kClient, a).second);
  now_ = now_.add(std::chrono::hours(25));
  // The fake now reports revision 9 for the upload whose commit failed, and b's window sets off
  // the check.
  publisher_->found = 9;
  ASSERT_FALSE(send(b, 0, 100, data).second);
  base::Result<std::optional<Record>> old = svc_.Journal.Load(a.generation_id);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->State, "published");
  EXPECT_EQ((*old)->Revision, 9);
}

// The three generations use different paths, so none waits behind another and only the sweep of
// the whole journal can cancel one.
TEST_F(PutServiceTest, TheSweepCancelsIdleGenerationsHourly) {
  const std::string data = testing::OffsetBytes(100);
  const v1::Identity a = identity(data, 'a', "one"), b = identity(data, 'b', "two");
  const v1::Identity c = identity(data, 'c', "three");
  ASSERT_FALSE(send(a, 0, 50, data.substr(0, 50)).second);
  now_ = now_.add(std::chrono::hours(30));
  ASSERT_FALSE(send(b, 0, 50, data.substr(0, 50)).second);  // sweeps: a is cancelled
  base::Result<std::optional<Record>> old = svc_.Journal.Load(a.generation_id);
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->State, "cancelled");
  EXPECT_FALSE(fs::exists(svc_.Queue.RecordPath(a)));
  // Within the hour nobody sweeps again, even when b has become idle.
  svc_.AbandonAfter = std::chrono::minutes(1);
  now_ = now_.add(std::chrono::minutes(30));
  ASSERT_FALSE(send(c, 0, 50, data.substr(0, 50)).second);
  EXPECT_EQ((*svc_.Journal.Load(b.generation_id))->State, "receiving");
}

TEST_F(PutServiceTest, AStalledClientEndsTheWindowShort) {
  const std::string data = testing::OffsetBytes(100);
  const v1::Identity id = identity(data);
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  // The write end stays open after 30 of 100 bytes, so the reader sees no end of stream and only
  // the idle limit can end the window.
  ASSERT_FALSE(base::WriteAll(pipe->write.get(), data.substr(0, 30)));
  svc_.IdleLimit = std::chrono::milliseconds(50);
  v1::BufferedReader in(pipe->read.get());
  // A null ready callback is accepted: the call still gets as far as the copy.
  PutAnswer answer = svc_.ServeWindow(base::Background(), kClient, in, nullptr, window(id, 0, 100));
  EXPECT_TRUE(answer.second.is(ErrIdle)) << answer.second.text();
  // The 30 bytes that did arrive do not move the durable offset.
  EXPECT_EQ(answer.first.offset, 0);
}

}  // namespace
}  // namespace torvex::whaleworker
