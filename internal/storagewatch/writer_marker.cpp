/*
 * Creates the marker file by which a writer announces itself and computes the acknowledgement that
 * later completes it. Gate::beginWriter() prepares the directories, creates a file under a random
 * name, writes the record from newWriterRecord() and syncs file and directory. The receipt it
 * returns carries the open descriptor and the exact bytes, which writerReceipt::acknowledge()
 * compares with the file.
 */
#include "internal/storagewatch/writer_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/policy_owner_unix.hpp"

namespace torvex::storagewatch {

base::Result<std::string> newWriterRecord() {
  base::Result<std::string> nonce = base::RandomBytes(32);
  if (!nonce) return base::Fail(nonce.error());
  std::string record(kWriterMarkerHeader);
  record += base::HexEncode(*nonce);
  record += '\n';
  // The hyphens hold the place of the 64-digit acknowledgement, so completing the marker leaves
  // its length alone: 26 + 64 + 1 + 64 + 1 = 156 bytes.
  record.append(64, '-');
  record += '\n';
  return record;
}

std::string writerACK(std::string_view base_name, std::string_view marker) {
  std::string input(base_name);
  input.push_back('\0');
  input.append(marker.substr(0, kWriterMarkerFixedSize));
  return base::Sha256Hex(input);
}

base::Result<writerReceipt> Gate::beginWriter() const {
  const std::string dir = writers_directory();
  if (base::Error err = EnsurePrivateDirectory(dir, Root)) return base::Fail(err);
  if (base::Error err = EnsurePrivateDirectory(observation_directory(), Root)) {
    return base::Fail(err);
  }

  base::Result<base::Fd> fd;
  std::string path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    base::Result<std::string> suffix = base::RandomBytes(16);
    if (!suffix) return base::Fail(suffix.error());
    path = dir + "/" + std::string(kWriterMarkerPrefix) + base::HexEncode(*suffix);
    fd = base::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // O_EXCL reports a name already taken as EEXIST, the one error worth another random name.
    if (fd || base::ErrnoOf(fd.error()) != EEXIST) break;
  }
  if (!fd) return base::Fail(fd.error());

  writerReceipt receipt;
  receipt.file = std::move(*fd);
  receipt.path = path;
  base::Error err = preservePolicyOwner(receipt.file.get(), dir);
  if (!err && ::lstat(dir.c_str(), &receipt.parent) != 0) {
    err = base::SystemError("lstat " + dir, errno);
  }
  if (!err) {
    base::Result<std::string> record = newWriterRecord();
    if (record) {
      receipt.pending = std::move(*record);
    } else {
      err = record.error();
    }
  }
  if (!err) err = base::WriteAll(receipt.file.get(), receipt.pending);
  if (!err && ::fsync(receipt.file.get()) != 0) err = base::SystemError("fsync " + path, errno);
  // fsync on the file does not cover its name; without this step a crash could lose the directory
  // entry.
  if (!err) err = durable::SyncDirectory(dir);
  if (err) {
    // The caller gets no receipt, so the marker must go: left behind, it would make
    // requireFinishedWriters() fail.
    base::Error close_err = receipt.file.close();
    base::Error remove_err;
    if (::unlink(path.c_str()) != 0) remove_err = base::SystemError("remove " + path, errno);
    return base::Fail(base::Error::Join({err, close_err, remove_err}));
  }
  return receipt;
}

}  // namespace torvex::storagewatch
