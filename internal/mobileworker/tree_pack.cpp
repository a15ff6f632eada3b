/*
 * Turns a spooled ZIP archive into plain files on disk, each with its relative path and SHA-256.
 * unpackTreePack drives the work: it opens the archive, checks the marker comment and walks the
 * entries by index. Names come from rawZipNames, which parses the central directory itself, while
 * sizes and data come from libzip, so both must agree on the number and order of entries. Each
 * name is sanitized before it is tested for skipping or joined to a path. The directory owner
 * inside the result removes what was already extracted when a later step fails.
 */
#include "internal/mobileworker/tree_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/upload_copy.hpp"

namespace torvex::mobileworker {
namespace {

constexpr std::string_view kUnpackPrefix = "torvex-mobile-unzip-";

base::Error ZipError(std::string_view what, zip_error_t* error) {
  return base::Error::New(std::string(what) + ": " + zip_error_strerror(error));
}

base::Error ArchiveError(std::string_view what, zip_t* archive) {
  return ZipError(what, zip_get_error(archive));
}

// Discards instead of closing, as the archive is only read and has no changes to write back.
struct CloseArchive {
  zip_t* archive;
  ~CloseArchive() { zip_discard(archive); }
};

struct CloseEntry {
  zip_file_t* file;
  ~CloseEntry() { zip_fclose(file); }
};

// Makes the directories of `rel_path` below `root` that do not exist yet.
base::Error makeParents(const std::string& root, std::string_view rel_path) {
  // Each slash ends one directory: for "a/b/c.txt" the loop makes root/a, then root/a/b, and
  // leaves c.txt to the extraction.
  std::size_t slash = rel_path.find('/');
  while (slash != std::string_view::npos) {
    const std::string dir = root + "/" + std::string(rel_path.substr(0, slash));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::SystemError("mkdir " + dir, errno);
    }
    // lstat does not follow a link, so only a real directory passes. With entries "a" and "a/b" in
    // that order, "a" is already a file and the second entry is refused here.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::SystemError("stat " + dir, errno);
    if (!S_ISDIR(st.st_mode)) {
      return base::Errorf("unpack directory {} is not a directory", base::quote(dir));
    }
    slash = rel_path.find('/', slash + 1);
  }
  return {};
}

// Reads a little-endian number from its last byte down: the bytes 34 12 (hex) give 0x12, then
// 0x1234. The caller must have checked that the bytes lie inside the string.
std::uint64_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Returns exactly `size` bytes or an error. pread may deliver less than asked, so the loop goes on
// from what it has; a file that ends too early counts as an unreadable directory.
base::Result<std::string> ReadAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SystemError("read tree pack", errno));
    if (n == 0) return base::Fail(errCentralDirectory);
    got += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

const base::Error errCentralDirectory = base::Error::New("zip central directory unreadable");

base::Result<std::vector<std::string>> rawZipNames(const std::string& pack_path) {
  base::Result<base::Fd> fd = base::OpenFile(pack_path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + pack_path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The comment is fixed, so the end record sits at a fixed place.
  constexpr std::uint64_t kEnd = 22 + kTreePackComment.size();
  // The marker comment has 14 bytes, so kEnd is 36: in a 1000-byte pack the end record is read at
  // 964. This check keeps that subtraction from wrapping.
  if (size < kEnd) return base::Fail(errCentralDirectory);
  base::Result<std::string> end = ReadAt(fd->get(), size - kEnd, 22);
  if (!end) return base::Fail(end.error());
  if (Le(*end, 0, 4) != 0x06054b50) return base::Fail(errCentralDirectory);
  std::uint64_t entries = Le(*end, 10, 2);
  std::uint64_t cd_size = Le(*end, 12, 4);
  std::uint64_t cd_offset = Le(*end, 16, 4);
  // A field filled with ones means the real value is in the ZIP64 record. The 20-byte locator sits
  // right before the end record and holds that record's position at offset 8.
  if (entries == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    if (size < kEnd + 20) return base::Fail(errCentralDirectory);
    base::Result<std::string> locator = ReadAt(fd->get(), size - kEnd - 20, 20);
    if (!locator) return base::Fail(locator.error());
    if (Le(*locator, 0, 4) != 0x07064b50) return base::Fail(errCentralDirectory);
    base::Result<std::string> record = ReadAt(fd->get(), Le(*locator, 8, 8), 56);
    if (!record) return base::Fail(record.error());
    if (Le(*record, 0, 4) != 0x06064b50) return base::Fail(errCentralDirectory);
    entries = Le(*record, 32, 8);
    cd_size = Le(*record, 40, 8);
    cd_offset = Le(*record, 48, 8);
  }
  // The offset is compared first so that size - cd_offset cannot wrap: with size 1000 and offset
  // 900, a directory of 200 bytes is refused because only 100 remain. The 64 MiB cap bounds the
  // memory of the next read.
  if (cd_offset > size || cd_size > size - cd_offset || cd_size > (64u << 20)) {
    return base::Fail(errCentralDirectory);
  }
  base::Result<std::string> cd = ReadAt(fd->get(), cd_offset, static_cast<std::size_t>(cd_size));
  if (!cd) return base::Fail(cd.error());
  std::vector<std::string> names;
  std::size_t at = 0;
  // Each round must find 46 header bytes plus its variable part, so an entry count that is too
  // large ends in an error once the bytes run out. `at` moves only past checked lengths, which
  // keeps size - at from wrapping.
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (cd->size() - at < 46 || Le(*cd, at, 4) != 0x02014b50) return base::Fail(errCentralDirectory);
    const std::size_t name = Le(*cd, at + 28, 2);
    const std::size_t rest = name + Le(*cd, at + 30, 2) + Le(*cd, at + 32, 2);
    if (cd->size() - at - 46 < rest) return base::Fail(errCentralDirectory);
    names.push_back(cd->substr(at + 46, name));
    at += 46 + rest;
  }
  return names;
}

base::Result<std::string> sanitizeZipPath(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return base::Fail(base::Errorf("zip path invalid: {}", base::quote(name)));
    }
  }
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Only one slash goes, after the backslashes are converted, so "//a" becomes "/a", stays
  // absolute through cleaning and fails on its empty first segment below.
  if (path.starts_with("/")) path.erase(0, 1);
  const std::string cleaned = base::CleanPath(path);
  // Cleaning resolves inner dots, so "a/../b" is accepted as "b", while "a/../../b" becomes "../b"
  // and is refused. An empty name cleans to "." and is refused too.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return base::Fail(base::Errorf("zip path escapes archive: {}", base::quote(name)));
  }
  std::string_view rest = cleaned;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return base::Fail(base::Errorf("zip path invalid: {}", base::quote(name)));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return cleaned;
}

// Only the last segment is tested for a leading dot, so ".git/config" stays in the tree while
// "a/.DS_Store" does not.
bool skipZipName(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view own = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  return own.starts_with(".") || rel_path == "__MACOSX" || rel_path.starts_with("__MACOSX/");
}

base::Result<std::string> extractZipFile(zip_t* archive, std::uint64_t index,
                                         const std::string& destination) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) {
    return base::Fail(ArchiveError("read zip entry", archive));
  }
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > static_cast<zip_uint64_t>(kMaxCommitBytes)) {
    return base::Fail(errUploadLimit);
  }
  const auto declared = static_cast<std::int64_t>(st.size);
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (entry == nullptr) return base::Fail(ArchiveError("open zip entry", archive));
  CloseEntry close_entry{entry};

  base::Result<base::Fd> opened =
      base::OpenFile(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened) return base::Fail(opened.error());
  // Adopted right after creation so that each error return below unlinks the partial file; only
  // keep() at the end leaves it in place.
  TempFile out = TempFile::Adopt(destination, std::move(*opened));
  base::Sha256Hasher hasher;
  const int fd = out.fd().get();
  base::Result<std::int64_t> copied = copyUploadBytes(
      [&](std::string_view bytes) {
        hasher.update(bytes);
        return base::WriteAll(fd, bytes);
      },
      [&](char* buffer, std::size_t size) -> base::Result<std::size_t> {
        // libzip checks the CRC when the data has been read to its end, so a mismatch arrives here
        // as a negative result.
        const zip_int64_t n = zip_fread(entry, buffer, size);
        if (n < 0) return base::Fail(ZipError("read zip entry", zip_file_get_error(entry)));
        return static_cast<std::size_t>(n);
      },
      declared);
  if (!copied) return base::Fail(copied.error());
  if (*copied != declared) return base::Fail(errTreePayloadCorrupt);
  if (::fsync(fd) != 0) return base::Fail(base::SystemError("fsync " + destination, errno));
  if (base::Error err = out.fd().close()) return base::Fail(err);
  out.keep();
  return base::HexEncode(base::AsBytes(hasher.finish()));
}

base::Result<UnpackedTree> unpackTreePack(const std::string& spool_path) {
  int code = 0;
  zip_t* archive = zip_open(spool_path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    base::Error err = ZipError("open tree pack", &error);
    zip_error_fini(&error);
    return base::Fail(err);
  }
  CloseArchive close_archive{archive};
  int comment_length = 0;
  const char* comment = zip_get_archive_comment(archive, &comment_length, ZIP_FL_ENC_RAW);
  if (comment == nullptr ||
      std::string_view(comment, static_cast<std::size_t>(comment_length)) != kTreePackComment) {
    return base::Fail(errNotTreePack);
  }
  base::Result<TempDir> dir = TempDir::Make(kUnpackPrefix, base::DirPath(spool_path));
  if (!dir) return base::Fail(dir.error());
  UnpackedTree tree{{}, std::move(*dir)};

  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  // The archive reader hides bytes a name may not hold (a NUL turns into a
  // blank), so names are judged as stored.
  base::Result<std::vector<std::string>> raw_names = rawZipNames(spool_path);
  if (!raw_names) return base::Fail(raw_names.error());
  // Index i must mean the same entry to both readers, or a name checked here would be applied to
  // another entry's data.
  if (raw_names->size() != static_cast<std::size_t>(entries)) {
    return base::Fail(errCentralDirectory);
  }
  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string_view name = (*raw_names)[index];
    if (name.ends_with("/")) continue;
    base::Result<std::string> rel = sanitizeZipPath(name);
    if (!rel) return base::Fail(rel.error());
    if (skipZipName(*rel)) continue;
    if (tree.files.size() >= kMaxTreeFiles) return base::Fail(errUploadLimit);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) {
      return base::Fail(ArchiveError("read zip entry", archive));
    }
    // total never passes kMaxCommitBytes, so the remainder is not negative and the unsigned cast
    // holds. The limit thus covers the sum of the extracted files, not just each one.
    if ((st.valid & ZIP_STAT_SIZE) == 0 ||
        st.size > static_cast<zip_uint64_t>(kMaxCommitBytes - total)) {
      return base::Fail(errUploadLimit);
    }
    if (base::Error err = makeParents(tree.dir.path(), *rel)) return base::Fail(err);
    const std::string destination = tree.dir.path() + "/" + *rel;
    // Two names can clean to one path, as "d/x" and "d//x" do; the exclusive create then fails for
    // the second.
    base::Result<std::string> sha = extractZipFile(archive, index, destination);
    if (!sha) return base::Fail(sha.error());
    TreeFile file;
    file.RelPath = *rel;
    file.SpoolPath = destination;
    file.Sha = std::move(*sha);
    tree.files.push_back(std::move(file));
    total += static_cast<std::int64_t>(st.size);
  }
  if (tree.files.empty()) return base::Fail(base::Error::New("zip contained no files"));
  return tree;
}

}  // namespace torvex::mobileworker
