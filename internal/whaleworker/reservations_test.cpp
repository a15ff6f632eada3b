/*
 * Checks that LockedLedger holds its lock file during each inner call and passes the inner answers
 * on, and that the derived keys are stable and differ by kind. ProbeLedger stands in as the inner
 * ledger and tries the lock from inside every operation.
 */
#include "internal/whaleworker/reservations.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/uuid.hpp"

namespace torvex::whaleworker {
namespace {

// Records whether the ledger's lock file was held by someone else (this
// process's LockedLedger) while each operation ran.
class ProbeLedger final : public repoworker::ReservationLedger {
 public:
  explicit ProbeLedger(std::string lock) : lock_(std::move(lock)) {}
  std::pair<repoworker::ReservedSpace, base::Error> Reserve(const base::Context&, std::string_view,
                                                            std::int64_t, base::Time) override {
    probe();
    // Figures and an error together, so the test can see that the wrapper drops neither.
    return {{1, 2, base::Time()}, repoworker::ErrReservationUnavailable};
  }
  base::Error Ensure(const base::Context&, std::string_view, base::Time) override {
    probe();
    return {};
  }
  base::Error Release(std::string_view) override {
    probe();
    return {};
  }
  int held = 0;

 private:
  void probe() {
    base::Result<base::Fd> fd = base::OpenFile(lock_, O_RDWR);
    // flock belongs to the open file description, so a fresh open conflicts with the wrapper's
    // lock even within one process. LOCK_NB turns that conflict into a failure at once instead of
    // a deadlock. A failed open is not counted.
    if (fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) ++held;
  }
  std::string lock_;
};

TEST(LockedLedger, EveryOperationHoldsTheRootLock) {
  const std::string dir = *base::MakeTempDir("ledger-");
  const std::string root = dir + "/reservations";
  auto probe = std::make_shared<ProbeLedger>(root + "/.ledger.lock");
  LockedLedger ledger(root, probe);
  auto [space, err] = ledger.Reserve(base::Background(), PutReservationID("x"), 5, base::Time());
  EXPECT_TRUE(err.is(repoworker::ErrReservationUnavailable));
  EXPECT_EQ(space.available, 1);
  EXPECT_FALSE(ledger.Ensure(base::Background(), "y", base::Time()));
  EXPECT_FALSE(ledger.Release("z"));
  // One for each of Reserve, Ensure and Release.
  EXPECT_EQ(probe->held, 3);
  // A relative root is refused before the probe is called.
  LockedLedger relative("reservations", probe);
  EXPECT_TRUE(relative.Release("z").is(repoworker::ErrReservationLedgerIncomplete));
  std::filesystem::remove_all(dir);
}

TEST(ReservationIDs, PerKindNameBasedUUIDs) {
  const std::string id = "22222222-2222-4333-8444-555555555555";
  EXPECT_TRUE(base::IsCanonicalUuid(PutReservationID(id)));
  EXPECT_TRUE(base::IsCanonicalUuid(GetReservationID(id)));
  EXPECT_NE(PutReservationID(id), GetReservationID(id));
  EXPECT_NE(PutReservationID(id), id);
  EXPECT_EQ(PutReservationID(id), PutReservationID(id));
  EXPECT_EQ(GetReservationID(id),
            base::NewSha1Uuid(base::kNamespaceOid, "torvex.vadir-get:" + id).to_string());
}

}  // namespace
}  // namespace torvex::whaleworker
