/*
 * Reads, lists and replaces the files of the activation store. A read goes from readStoreFile,
 * which bounds the size, through the strict decoder, which checks the schema, to a typed value;
 * listRecords repeats that for a directory. Writes hand their bytes to the durable replace helper.
 * The read and write functions take no lock themselves, so a caller that reads, changes and writes
 * back a record does so inside a lock.
 */
#include "pkg/activation/records.hpp"

#include <fcntl.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/path.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::activation {

const base::Error ErrStoreFileTooLarge = base::Error::New("activation JSON exceeds 64 KiB");
const base::Error ErrTrailingData = base::Error::New("activation JSON contains trailing data");

base::Result<std::string> readStoreFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  // One byte past the limit tells a file that is too large.
  base::Result<std::string> text = base::ReadAll(fd->get(), kMaxStoreFileBytes + 1);
  if (!text) return base::Fail(text.error());
  // A file of 65536 bytes passes; one of 65537 or more fills the longer read and is refused.
  if (text->size() > kMaxStoreFileBytes) return base::Fail(ErrStoreFileTooLarge);
  return text;
}

base::Result<Record> readRecord(const std::string& path) {
  Record record;
  if (base::Error err = readStrict(path, kRecordSchema, record)) return base::Fail(err);
  return record;
}

base::Result<Receipt> readReceipt(const std::string& path) {
  Receipt receipt;
  if (base::Error err = readStrict(path, kReceiptSchema, receipt)) return base::Fail(err);
  return receipt;
}

base::Result<std::vector<Record>> listRecords(const std::string& root,
                                              const UnreadableRecord& unreadable) {
  const std::string dir = base::JoinPath(root, "records");
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) {
    // Only the directory's own absence means an empty store. A record file that vanishes after the
    // listing goes to `unreadable` instead.
    if (entries.error().is(base::ErrNotExist)) return std::vector<Record>{};
    return base::Fail(entries.error());
  }
  std::vector<Record> records;
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(".json")) continue;
    const std::string path = base::JoinPath(dir, entry.name);
    base::Result<Record> record = readRecord(path);
    if (record) {
      records.push_back(*std::move(record));
    } else if (base::Error err = unreadable(path, record.error())) {
      return base::Fail(err);
    }
  }
  // The stable sort keeps records that share a client_id in the order in which ReadDir gave them.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.client_id < b.client_id; });
  return records;
}

base::Error atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  durable::ReplaceOptions options;
  // A temporary file left in records/ does not end in ".json", so listRecords passes over it.
  options.temp_prefix = ".activation-";
  options.mode = mode;
  options.parent_mode = 0700;
  return durable::ReplaceFile(path, bytes, options);
}

base::Error withFileLockContext(const base::Context& ctx, const std::string& path,
                                const std::function<base::Error()>& function) {
  // The lock file needs its directory; if that cannot be made, `function` does not run.
  if (base::Error err = durable::MkdirAll(base::DirPath(path), 0700)) return err;
  return repoworker::WithFileLockContext(ctx, path, function);
}

}  // namespace torvex::activation
