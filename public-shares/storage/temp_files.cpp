/*
 * Creates, recognises and sweeps numbered temporary files inside a confined directory. CreateTemp
 * and TempName agree on one name shape, so what the first makes the second accepts. SweepTempFiles
 * lists the names, filters them with TempName, asks `in_use`, and passes the rest to
 * RemoveRegular, summing the results and joining the errors.
 */
#include "public-shares/storage/temp_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>

#include "base/quote.hpp"

namespace torvex::publicshares::storage {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kCreateAttempts = 16;

}  // namespace

bool TempName(std::string_view name, std::string_view prefix) {
  // Demands at least one character between prefix and suffix, and keeps the length subtraction
  // below from wrapping. For the prefix ".x-", the name ".x-.tmp" has 7 characters and fails,
  // while ".x-7.tmp" has 8 and goes on.
  if (name.size() <= prefix.size() + kTempSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kTempSuffix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<SweepResult> RemoveRegular(const base::ConfinedDir& dir, const std::string& name) {
  auto refuse = [&] {
    return base::Fail(base::Errorf("refuse non-regular maintenance file {}", base::quote(name)));
  };
  base::Result<struct stat> st = dir.stat(name);
  if (!st) {
    // A file that vanished after the listing is no failure and adds nothing to the totals.
    if (st.error().is(base::ErrNotExist)) return SweepResult{};
    // The confined look-up follows no link, not even the last one.
    if (base::ErrnoOf(st.error()) == ELOOP) return refuse();
    return base::Fail(st.error());
  }
  if (!S_ISREG(st->st_mode)) return refuse();
  if (base::Error err = dir.unlink(name)) return base::Fail(err);
  // Counted only once the unlink has succeeded, with the size read before it.
  SweepResult removed;
  removed.Files = 1;
  removed.Bytes = static_cast<std::int64_t>(st->st_size);
  return removed;
}

base::Result<TempFile> CreateTemp(const base::ConfinedDir& dir, std::string_view prefix,
                                  const base::RandomSource& random) {
  base::Error last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    base::Result<std::string> bytes = random(sizeof(std::uint64_t));
    if (!bytes) return base::Fail(bytes.error());
    std::uint64_t number = 0;
    // Copies no more than was received; if the source returns fewer than eight bytes, the rest of
    // `number` stays zero.
    std::memcpy(&number, bytes->data(), std::min(bytes->size(), sizeof number));
    std::string name = std::string(prefix) + std::to_string(number) + std::string(kTempSuffix);
    // O_EXCL turns a taken name into ErrExist instead of opening the existing file. That error
    // alone leads to another draw, up to 16 in all; the last one is returned if they all collide.
    base::Result<base::Fd> fd = dir.open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) return TempFile{std::move(*fd), std::move(name)};
    last = fd.error();
    if (!last.is(base::ErrExist)) break;
  }
  return base::Fail(last);
}

SweepOutcome SweepTempFiles(const base::Context& ctx, const std::string& root,
                            std::string_view prefix,
                            const std::function<bool(const std::string&)>& in_use) {
  SweepResult total;
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(root);
  if (!dir) return {total, dir.error()};
  base::Result<std::vector<std::string>> names = ListNames(*dir);
  if (!names) return {total, names.error()};
  std::vector<base::Error> errors;
  for (const std::string& name : *names) {
    if (base::Error err = ctx.err()) {
      // Joins the failures gathered so far, and the totals keep what was already removed.
      errors.push_back(err);
      break;
    }
    if (!TempName(name, prefix)) continue;
    // An empty `in_use` claims no file; calling it without this test would throw
    // std::bad_function_call.
    if (in_use && in_use(name)) {
      ++total.Active;
      continue;
    }
    base::Result<SweepResult> removed = RemoveRegular(*dir, name);
    if (removed) {
      total.Add(*removed);
    } else {
      errors.push_back(removed.error());
    }
  }
  return {total, base::Error::Join(errors)};
}

base::Result<std::vector<std::string>> ListNames(const base::ConfinedDir& dir) {
  base::Result<base::Fd> fd = dir.open(".", O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  return base::ListNames(fd->get(), dir.root());
}

}  // namespace torvex::publicshares::storage
