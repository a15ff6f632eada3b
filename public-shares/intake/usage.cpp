/*
 * Works out how much of the quarantine is taken by reading the directory tree afresh on each call,
 * with no counter kept in between. usage walks the root and hands each upload directory to
 * jobUsage, which gets the small JSON records through readGuarded and the payload sizes through
 * payloadBytes. An entry that cannot be accounted for fails the whole count, so the caller gets a
 * complete total or an error, not a partial sum.
 */
#include "public-shares/intake/usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/uuid.hpp"
#include "public-shares/intake/errors.hpp"
#include "public-shares/intake/receive_barrier.hpp"
#include "public-shares/intake/record.hpp"
#include "public-shares/intake/store.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::intake {

namespace {

// On overflow this returns false and total holds the wrapped sum, so the caller must discard it
// and fail.
bool add(std::int64_t& total, std::int64_t more) {
  return !__builtin_add_overflow(total, more, &total);
}

// The text of a record file: nullopt when it is absent. Not a regular file
// or over the limit: ErrBudgetState.
base::Result<std::optional<std::string>> readGuarded(const base::ConfinedDir& root,
                                                     const std::string& path) {
  base::Result<struct stat> st = root.stat(path);
  if (!st) {
    if (st.error().is(base::ErrNotExist)) return std::optional<std::string>();
    if (base::ErrnoOf(st.error()) == ELOOP) return base::Fail(base::Wrapf(ErrBudgetState, "{1}: {0} is a link", path));
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > kRecordLimit) {
    return base::Fail(base::Wrapf(ErrBudgetState, "{1}: {0} is not a small regular file", path));
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the stat,
  // and O_NOFOLLOW refuses a link put there.
  base::Result<base::Fd> fd = root.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  // One byte more than the limit is asked for, so that the check below can tell a file of exactly
  // the limit from one that grew after the stat.
  base::Result<std::string> text = base::ReadAll(fd->get(), kRecordLimit + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > kRecordLimit) {
    return base::Fail(base::Wrapf(ErrBudgetState, "{1}: {0} grew past its limit", path));
  }
  return std::optional<std::string>(std::move(*text));
}

// The size of a payload file, 0 when absent.
base::Result<std::int64_t> payloadBytes(const base::ConfinedDir& root, const std::string& path) {
  base::Result<struct stat> st = root.stat(path);
  if (!st) {
    if (st.error().is(base::ErrNotExist)) return std::int64_t{0};
    if (base::ErrnoOf(st.error()) == ELOOP) return base::Fail(base::Wrapf(ErrBudgetState, "{1}: {0} is a link", path));
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode)) {
    return base::Fail(base::Wrapf(ErrBudgetState, "{1}: {0} is not a regular file", path));
  }
  return static_cast<std::int64_t>(st->st_size);
}

}  // namespace

base::Result<JobUsage> jobUsage(const base::ConfinedDir& root, const std::string& upload_id) {
  const std::string prefix = upload_id + "/";
  base::Result<std::optional<std::string>> reserved = readGuarded(root, prefix + kReservedFile);
  if (!reserved) return base::Fail(reserved.error());
  std::int64_t actual = 0;
  // Both names count: 2 bytes of payload and 1 of temp make 3.
  for (const char* name : {kPayloadFile, kPayloadTemp}) {
    base::Result<std::int64_t> bytes = payloadBytes(root, prefix + name);
    if (!bytes) return base::Fail(bytes.error());
    if (!add(actual, *bytes)) return base::Fail(ErrBudgetState);
  }
  // A reservation wins over a record: meta.json is not read while RESERVED exists. The larger
  // figure counts, so 100 reserved with 3 bytes written gives 100, and 2 reserved with 5 written
  // gives 5.
  if (*reserved) {
    Reservation r;
    if (base::Error err = base::json::Decode(**reserved, r, base::json::Mode::kLenient)) {
      return base::Fail(base::Wrapf(ErrBudgetState, "{1}: RESERVED: {0}", err.text()));
    }
    if (!base::IsCanonicalUuid(r.ChannelID) || r.Bytes <= 0 || r.At.is_zero()) {
      return base::Fail(ErrBudgetState);
    }
    return JobUsage{r.ChannelID, std::max(r.Bytes, actual)};
  }
  base::Result<std::optional<std::string>> meta = readGuarded(root, prefix + kRecordFile);
  if (!meta) return base::Fail(meta.error());
  if (!*meta) return base::Fail(base::Wrapf(ErrBudgetState, "{0}: neither RESERVED nor meta.json"));
  base::Result<Record> record = ParseRecord(**meta);
  // The first test guards the dereferences after it. Since actual includes the temp file, bytes
  // left there make a finished upload inconsistent too.
  if (!record || record->Schema != kRecordSchema || record->UploadID != upload_id ||
      !base::IsCanonicalUuid(record->ChannelID) || record->State != "ready" || record->Size <= 0 ||
      record->Size != actual) {
    return base::Fail(ErrBudgetState);
  }
  return JobUsage{record->ChannelID, actual};
}

base::Result<Usage> usage(const base::ConfinedDir& root, const std::string& channel_id) {
  base::Result<std::vector<std::string>> names = storage::ListNames(root);
  if (!names) return base::Fail(names.error());
  const std::string barrier_exclusive = std::string(kReceiveBarrierFile) + ".exclusive";
  const std::string budget_exclusive = std::string(kBudgetLock) + ".exclusive";
  Usage result;
  for (const std::string& name : *names) {
    if (name == kBudgetLock || name == kReceiveBarrierFile || name == barrier_exclusive ||
        name == budget_exclusive) {
      continue;
    }
    base::Result<struct stat> st = root.stat(name);
    if (!base::IsCanonicalUuid(name) || !st || !S_ISDIR(st->st_mode)) {
      return base::Fail(base::Wrapf(ErrBudgetState, "{1}: stray entry {0}", name));
    }
    // The open is itself a check: it fails if the name has turned into a link or a non-directory
    // since the stat.
    base::Result<base::Fd> dir = root.open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return base::Fail(base::Wrapf(ErrBudgetState, "{1}: {0}", dir.error().text()));
    base::Result<JobUsage> job = jobUsage(root, name);
    // Every failure of jobUsage becomes ErrBudgetState here, even a plain read error that it
    // passed on unchanged.
    if (!job) return base::Fail(base::Wrapf(ErrBudgetState, "{2}: job {0}: {1}", name, job.error().text()));
    // Bytes add up over all channels; only the upload count below is per channel.
    if (!add(result.TotalBytes, job->Bytes)) return base::Fail(ErrBudgetState);
    if (job->ChannelID == channel_id) ++result.ChannelUploads;
  }
  return result;
}

}  // namespace torvex::publicshares::intake
