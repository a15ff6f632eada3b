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
  std::size_t slash = rel_path.find('/');
  while (slash != std::string_view::npos) {
    const std::string dir = root + "/" + std::string(rel_path.substr(0, slash));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::SystemError("mkdir " + dir, errno);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::SystemError("stat " + dir, errno);
    if (!S_ISDIR(st.st_mode)) {
      return base::Errorf("unpack directory {} is not a directory", base::quote(dir));
    }
    slash = rel_path.find('/', slash + 1);
  }
  return {};
}

}  // namespace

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
  if (path.starts_with("/")) path.erase(0, 1);
  const std::string cleaned = base::CleanPath(path);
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
  TempFile out = TempFile::Adopt(destination, std::move(*opened));
  base::Sha256Hasher hasher;
  const int fd = out.fd().get();
  base::Result<std::int64_t> copied = copyUploadBytes(
      [&](std::string_view bytes) {
        hasher.update(bytes);
        return base::WriteAll(fd, bytes);
      },
      [&](char* buffer, std::size_t size) -> base::Result<std::size_t> {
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
  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return base::Fail(ArchiveError("read zip entry name", archive));
    const std::string_view name(raw);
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
    if ((st.valid & ZIP_STAT_SIZE) == 0 ||
        st.size > static_cast<zip_uint64_t>(kMaxCommitBytes - total)) {
      return base::Fail(errUploadLimit);
    }
    if (base::Error err = makeParents(tree.dir.path(), *rel)) return base::Fail(err);
    const std::string destination = tree.dir.path() + "/" + *rel;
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
