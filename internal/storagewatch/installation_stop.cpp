/*
 * Reads the installation stop record from the gate root and tells whether one is in force. The
 * checks run from the outside in: the root, the file's metadata, the identity of the opened file,
 * and last the decoded content. A missing root or file gives an empty optional, while something
 * present but unacceptable is an error, so a caller can tell "no stop" from "a stop that cannot be
 * accepted".
 */
#include "internal/storagewatch/installation_stop.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/gate_file.hpp"

namespace torvex::storagewatch {

namespace {

bool CompleteSha256(const std::string& text) {
  base::Result<std::string> raw = base::HexDecode(text);
  // Encoding the bytes again admits one spelling only: upper-case digits decode to the same 32
  // bytes but differ from the lower-case text.
  return raw && raw->size() == 32 && base::HexEncode(*raw) == text;
}

}  // namespace

base::Error InstallationBinding::validate() const {
  base::Result<base::Uuid> id = base::ParseUuid(operation_id);
  if (!id || *id == base::Uuid{} || id->to_string() != operation_id) {
    return base::Error::New("installation stop requires a canonical operation UUID");
  }
  if (!CompleteSha256(previous_manifest_sha256) || !CompleteSha256(candidate_manifest_sha256)) {
    return base::Error::New("installation stop requires complete manifest SHA-256 bindings");
  }
  return {};
}

base::Result<std::optional<InstallationStop>> Gate::InstallationStop() const {
  using Stop = ::torvex::storagewatch::InstallationStop;
  using None = std::optional<Stop>;
  // The path is cleaned before the comparison so that "//" and "/tmp/.." also count as "/".
  if (Root.empty() || Root.front() != '/' || base::CleanPath(Root) == "/") {
    return base::Fail(base::Error::New("installation stop requires a dedicated absolute root"));
  }
  struct stat st {};
  if (::lstat(Root.c_str(), &st) != 0) {
    if (errno == ENOENT) return None();
    return base::Fail(base::SystemError("lstat " + Root, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::New("installation stop root must be a real directory"));
  }
  const std::string path = Root + "/" + kInstallationStopFile;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return None();
    return base::Fail(base::SystemError("lstat " + path, errno));
  }
  // Mode 0600 passes; 0644 leaves 044 under the mask and fails. The size is limited before
  // anything is read.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kMaxGateFileBytes)) {
    return base::Fail(base::Error::New("unsafe installation stop metadata"));
  }
  base::Result<OpenedGateFile> file = OpenExamined(path, st);
  if (!file) return base::Fail(file.error());
  if (!file->same_file) return base::Fail(base::Error::New("installation stop identity changed"));

  Stop stop;
  base::Result<std::size_t> end = base::json::DecodeFirst(file->text, stop);
  if (!end) return base::Fail(end.error());
  // DecodeFirst stops behind the first value, so a second one, as in "{...}\n{}", has to be caught
  // here.
  if (base::json::InspectTail(file->text, *end).kind != base::json::TailKind::kEnd ||
      stop.schema != kInstallationStopSchema || stop.requested_at.is_zero()) {
    return base::Fail(base::Error::New("invalid installation stop"));
  }
  if (base::Error err = stop.binding().validate()) return base::Fail(err);
  return None(std::move(stop));
}

}  // namespace torvex::storagewatch
