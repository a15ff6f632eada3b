/*
 * Reads one request header from a byte source, runs the operation it names and writes the response
 * frame to a descriptor. Serve parses the header and sends the gated operations through WithWrites
 * when that is set; serveRequest decodes the payload, calls Browser, Appender or Joiner and passes
 * the outcome to writeOK or writeError. A failed operation becomes a coded error frame by way of
 * errorAnswer, while an error returned from Serve means that the exchange itself broke off.
 * Downloads are spooled in full before their OK header goes out, because after that header a
 * failure can no longer be answered with an error frame.
 */
#include "internal/mobileworker/dispatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "internal/mobileworker/errors.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/frame.hpp"
#include "pkg/mobile/v1/payloads.hpp"

namespace torvex::mobileworker {

namespace v1 = mobile::v1;

// Arises after the OK header has been sent, so it goes back to the caller of Serve and not to the
// client as a frame.
const base::Error errDownloadStalled = base::Error::New("download stalled: no byte moved");

namespace {

constexpr std::string_view kUnsupportedCode = "op.unsupported";
constexpr std::string_view kUnsupportedMessage = "operation not supported";
constexpr std::string_view kFailedMessage = "operation failed";
// Upper bound for one step of the copy, so that a large download comes back to the cancellation
// check at least once per MiB.
constexpr std::size_t kCopyChunk = 1 << 20;

// The operations Serve runs inside WithWrites. READ_OBJECT is among them and fills a spool; so is
// the status query, which may run recover on a record.
bool gated(std::string_view op) {
  return op == v1::kReadObject || op == v1::kUploadObject || op == v1::kUploadTree ||
         op == v1::kGetOperationStatus || op == v1::kRequestDesktopJoin;
}

// Codes that point to trouble on the server. Others, such as access.denied or tree.limit, are
// answered to the client without a log entry.
bool logged(std::string_view code) {
  return code == "worker.failed" || code == "storage.full" || code == "storage.unavailable";
}

// A payload of null is decoded as an empty object, so for both it is decodeStrict that decides
// whether the missing members matter.
template <class T>
base::Result<T> payloadOf(const v1::Request& request) {
  T payload;
  const std::string_view raw = request.payload.text;
  const std::string_view text = raw == "null" ? std::string_view("{}") : raw;
  if (base::Error err = v1::decodeStrict(text, payload)) return base::Fail(err);
  return payload;
}

// What follows the request header: the reader's buffer, then its source.
base::ByteSource rest(base::BufferedReader& in) {
  // Turns the reader's end-of-file error into a successful read of 0 bytes; other errors pass
  // through. The lambda holds a reference to the reader, which must outlive it.
  return [&in](char* buffer, std::size_t size) -> base::Result<std::size_t> {
    base::Result<std::size_t> got = in.Read(buffer, size);
    if (got) return got;
    if (got.error().is(base::ErrEOF)) return std::size_t{0};
    return got;
  };
}

// Restores a descriptor's status flags when the copy ends.
class NonBlocking {
 public:
  // The flag belongs to the open file description, which other descriptors may share, so it is
  // changed just when it was off and put back in that case alone. If F_GETFL fails, flags_ is
  // negative and both ends do nothing.
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

// One step of the copy: bytes moved, 0 when `out` takes nothing now.
base::Result<std::size_t> copyStep(int file, int out, off_t& offset, std::size_t want,
                                   bool& use_sendfile, std::vector<char>& pending,
                                   std::size_t& pending_at) {
  // sendfile advances offset itself. want is above 0 because the caller loops while sent < size,
  // so a return of 0 can only mean that the file ended early.
  if (use_sendfile) {
    const ssize_t n = ::sendfile(out, file, &offset, want);
    if (n == 0) return base::Fail(base::Error::New("download spool is shorter than its size"));
    if (n > 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    if (errno != EINVAL && errno != ENOSYS) return base::Fail(base::SystemError("sendfile", errno));
    // EINVAL or ENOSYS means sendfile cannot serve this pair of descriptors. No byte moved, so the
    // same step goes on with pread and write, and later steps skip sendfile.
    use_sendfile = false;
  }
  // Refills the buffer once it has been written out completely. Until then want is ignored: if a
  // write takes 65536 of 1048576 bytes, the next step offers the remaining 983040 and reads
  // nothing.
  if (pending_at == pending.size()) {
    pending.resize(want);
    const ssize_t n = ::pread(file, pending.data(), want, offset);
    if (n < 0) return base::Fail(base::SystemError("read download spool", errno));
    pending.resize(static_cast<std::size_t>(n));
    pending_at = 0;
    if (n == 0) return base::Fail(base::Error::New("download spool is shorter than its size"));
    // Runs ahead of the bytes sent while pending holds data; the two agree again when the buffer
    // is drained, so the next pread starts at the right place and stays within the size.
    offset += n;
  }
  const ssize_t n = ::write(out, pending.data() + pending_at, pending.size() - pending_at);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
    return base::Fail(base::SystemError("write download", errno));
  }
  pending_at += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

}  // namespace

// Walks the rows in order: the first match fixes the code, and the first matching row with a
// message supplies the text. Row order is therefore part of the result when an error matches
// several rows.
ErrorAnswer errorAnswer(const base::Error& err, std::string_view operation) {
  struct Row {
    const base::Error* match;  // null: storage full
    std::string_view code;
    std::string_view message;  // empty: none of its own
  };
  const std::string_view full_message = operation == v1::kReadObject
                                            ? "server storage is full; download could not be prepared"
                                            : "server storage is full; upload retained for retry";
  const Row rows[] = {
      {&ErrDrawersUnavailable, kUnsupportedCode, kUnsupportedMessage},
      {&errTreePayloadCorrupt, "tree.payload_corrupt", "zip sha256 or size does not match the header"},
      {&errTreeIncomplete, "tree.incomplete", "zip file count does not match the header"},
      {&errNotTreePack, "tree.not_pack", "archive is not a Torvex tree pack"},
      {&ErrNotDirectory, "path.not_directory", "path is not a directory"},
      {&ErrDirectoryTooLarge, "manifest.too_large", "directory listing exceeds limit"},
      {&ErrAutomaticShared, "automatic.shared_repository",
       "automatic upload refused: another realm may also write to this repository"},
      {&ErrAccessDenied, "access.denied", ""},
      {&errOperationUncertain, "operation.uncertain", "operation commit is not yet confirmed"},
      {&errUploadLimit, "tree.limit", "upload exceeds file count or size limit"},
      {&ErrReadStorage, "storage.unavailable",
       "server storage is unavailable; download could not be prepared"},
      {&ErrReadLimit, "download.limit", "download exceeds the server size limit"},
      {nullptr, "storage.full", full_message},
  };
  ErrorAnswer answer{"worker.failed", kFailedMessage};
  bool have_code = false;
  // These values stand when no row matches, so an unforeseen error reaches the client as
  // worker.failed without its own text.
  for (const Row& row : rows) {
    const bool matches = row.match != nullptr ? err.is(*row.match) : IsStorageFull(err);
    if (!matches) continue;
    if (!have_code) {
      answer.code = row.code;
      have_code = true;
    }
    // A row without a message lets the search go on. An error matching ErrAccessDenied alone ends
    // as access.denied with "operation failed"; if it also matched errOperationUncertain, it would
    // keep the code and take that row's message.
    if (!row.message.empty()) {
      answer.message = row.message;
      return answer;
    }
  }
  answer.message = kFailedMessage;
  return answer;
}

// A header that cannot be read or parsed is returned without a response frame, as there is no
// request id to answer to yet.
base::Error Dispatcher::Serve(const base::Context& ctx, const base::ByteSource& in, int out) const {
  // May already hold body bytes read along with the header, so uploads have to go on from this
  // reader and not from `in`.
  base::BufferedReader reader(in, v1::kReaderBufferBytes);
  base::Result<std::string> header =
      v1::ReadHeader(reader, v1::kRequestMagic, v1::kMaxHeaderBytes);
  if (!header) return header.error();
  base::Result<v1::Request> request = v1::ParseRequest(*header);
  if (!request) return request.error();
  if (WithWrites && gated(request->operation)) {
    base::Error err =
        WithWrites(ctx, [&]() { return serveRequest(ctx, reader, out, *request); });
    // serveRequest has already answered an operation's own storage failure with a frame. This
    // branch is for a gate that reports such an error itself, so that the client still gets an
    // answer.
    if (err.is(ErrStorageFull) || err.is(ErrReadStorage)) {
      return writeErrorBody(out, "storage.full", "storage temporarily unavailable", *request);
    }
    return err;
  }
  return serveRequest(ctx, reader, out, *request);
}

// A payload that does not decode and a failed operation are both answered through writeError, so
// the value returned here is the outcome of writing, not of the operation.
base::Error Dispatcher::serveRequest(const base::Context& ctx, base::BufferedReader& in,
                                     int out, const v1::Request& request) const {
  const std::string_view op = request.operation;
  if (op == v1::kListRepositories) {
    auto result = Browser->ListRepositories(ctx, ClientID);
    return result ? writeOK(out, *result, {}, request) : writeError(out, result.error(), request);
  }
  if (op == v1::kRefreshManifest) {
    auto payload = payloadOf<v1::RefreshManifestPayload>(request);
    if (!payload) return writeError(out, payload.error(), request);
    auto result = Browser->RefreshManifest(ctx, ClientID, payload->repo_id,
                                           payload->known_view_generation,
                                           payload->known_repo_revision);
    return result ? writeOK(out, *result, {}, request) : writeError(out, result.error(), request);
  }
  if (op == v1::kListDirectory) {
    auto payload = payloadOf<v1::ListDirectoryPayload>(request);
    if (!payload) return writeError(out, payload.error(), request);
    auto manifest =
        Browser->ListDirectory(ctx, ClientID, payload->repo_id, payload->path, payload->revision);
    if (!manifest) return writeError(out, manifest.error(), request);
    // The entries travel as the frame's payload and the manifest in the header goes out with none.
    // Left in the header, a long listing would count against kMaxHeaderBytes.
    std::vector<v1::ManifestEntry> entries = std::move(manifest->entries);
    manifest->entries.clear();
    base::Result<std::string> encoded =
        base::json::EncodeCompact(entries, base::json::Html::kEscape);
    if (!encoded) return writeError(out, encoded.error(), request);
    return writeOK(out, *manifest, *encoded, request);
  }
  if (op == v1::kReadObject) return readObject(ctx, out, request);
  if (op == v1::kListDrawers) {
    auto result = Browser->ListDrawers(ctx, ClientID);
    return result ? writeOK(out, *result, {}, request) : writeError(out, result.error(), request);
  }
  if (op == v1::kGetOperationStatus) {
    auto payload = payloadOf<v1::OperationStatusPayload>(request);
    if (!payload) return writeError(out, payload.error(), request);
    return writeOK(out, status(ctx, payload->target_request_id), {}, request);
  }
  // Without an Appender both uploads fall through to the op.unsupported answer at the end, and the
  // body is left unread.
  if (op == v1::kUploadObject && Appender) {
    auto payload = payloadOf<v1::UploadObjectPayload>(request);
    if (!payload) return writeError(out, payload.error(), request);
    auto result = Appender->Upload(ctx, ClientID, request.request_id, rest(in), *payload);
    return result ? writeOK(out, *result, {}, request) : writeError(out, result.error(), request);
  }
  if (op == v1::kUploadTree && Appender) {
    auto payload = payloadOf<v1::UploadTreePayload>(request);
    if (!payload) return writeError(out, payload.error(), request);
    auto result = Appender->UploadTree(ctx, ClientID, request.request_id, rest(in), *payload);
    return result ? writeOK(out, *result, {}, request) : writeError(out, result.error(), request);
  }
  // This program has no desktop joiner.
  if (op == v1::kRequestDesktopJoin && Joiner) {
    auto payload = payloadOf<v1::RequestDesktopJoinPayload>(request);
    if (!payload) return writeError(out, payload.error(), request);
    if (base::Error err = Joiner->RequestDesktopJoin(ctx, ClientID, payload->email)) {
      return writeError(out, err, request);
    }
    return writeOK(out, v1::RequestDesktopJoinResult{}, {}, request);
  }
  return writeErrorBody(out, kUnsupportedCode, kUnsupportedMessage, request);
}

// Fills the spool first, then sends the OK header, then the bytes. The header carries the result's
// size, and the client can rely on it because the content has been read completely by then.
base::Error Dispatcher::readObject(const base::Context& ctx, int out,
                                   const v1::Request& request) const {
  auto payload = payloadOf<v1::ReadObjectPayload>(request);
  if (!payload) return writeError(out, payload.error(), request);
  readSpool spool(Appender ? Appender->SpoolDir : std::string(), MaxReadSpoolBytes, readSpace);
  struct CloseSpool {
    const Dispatcher& d;
    readSpool& spool;
    const v1::Request& request;
    // Declared after spool and so destroyed before it, on each return path. A failure to close can
    // no longer change the answer and is just logged.
    ~CloseSpool() {
      if (base::Error err = spool.Close()) d.logFailure(request, err);
    }
  } close_spool{*this, spool, request};

  // Asks for the descriptor on each call, since the spool has none until the Browser reserves the
  // size through the second member.
  ReadDestination destination{[&spool](std::string_view bytes) {
                                return base::WriteAll(spool.fd(), bytes);
                              },
                              &spool};
  auto result = Browser->ReadObject(ctx, ClientID, payload->repo_id, payload->path, destination);
  if (!result) return writeError(out, result.error(), request);
  if (::lseek(spool.fd(), 0, SEEK_SET) != 0) {
    return writeError(out, base::SystemError("rewind download spool", errno), request);
  }
  // From here on the client expects result->size raw bytes, so a failure in the copy is returned
  // and must not be written as a second frame.
  if (base::Error err = writeOK(out, *result, {}, request)) return err;
  return copyDownload(ctx, spool.fd(), out, result->size, DownloadStallLimit);
}

// Tells a client how far an earlier request got. A missing record, one of another client and a
// repository that no longer resolves all give "unknown", so the answer does not reveal that such
// an operation exists.
v1::OperationStatusResult Dispatcher::status(const base::Context& ctx,
                                             std::string_view target) const {
  const v1::OperationStatusResult unknown{std::string(v1::kOpStateUnknown), 0};
  if (!Appender) return unknown;
  const Ledger& ledger = Appender->Ledger;
  base::Result<std::optional<Record>> first = ledger.Lookup(target);
  if (!first || !first->has_value() || (*first)->client_id != ClientID) return unknown;
  if (!Appender->Authority) return unknown;
  base::Result<View> view = Appender->Authority->Resolve(ctx, ClientID, (*first)->repo_id);
  if (!view) return unknown;
  base::Result<base::Fd> lock = ledger.lockOperation(target);
  // Without the lock the record may not be recovered, so the state from the first lookup is the
  // answer.
  if (!lock) return {(*first)->state, (*first)->revision};
  // The record may have changed between the first lookup and the lock, so it is read again before
  // recover works on it.
  base::Result<std::optional<Record>> again = ledger.Lookup(target);
  if (!again || !again->has_value()) return unknown;
  Record record = **again;
  (void)Appender->recover(ctx, view->RepoPath, record);
  // The outcome of recover is ignored on purpose: whatever state the record holds afterwards is
  // reported.
  return {record.state, record.revision};
}

// Completes writeOK. A result that could not be turned into a response is answered as
// worker.failed.
base::Error Dispatcher::finishOK(int out, const base::Result<v1::Response>& response,
                                 std::string_view payload, const v1::Request& request) const {
  if (!response) return writeErrorBody(out, "worker.failed", kFailedMessage, request);
  base::Error err = writeResponse(out, payload, *response);
  // writeResponse checks the size before it writes anything, so the stream is still at the start
  // of a frame and an error can take the place of the result.
  if (err.is(errFrameHeaderTooLarge)) {
    return writeErrorBody(out, "manifest.too_large",
                          "repository listing does not fit in one mobile frame", request);
  }
  return err;
}

// The log gets the full error text, the client just the code and message chosen by errorAnswer.
base::Error Dispatcher::writeError(int out, const base::Error& err,
                                   const v1::Request& request) const {
  const ErrorAnswer answer = errorAnswer(err, request.operation);
  if (logged(answer.code)) logFailure(request, err);
  return writeErrorBody(out, answer.code, answer.message, request);
}

// Repeats the request's id and operation so that the client can match the answer. If the body does
// not validate, nothing is written and the error is returned.
base::Error Dispatcher::writeErrorBody(int out, std::string_view code, std::string_view message,
                                       const v1::Request& request) const {
  v1::Response response;
  response.schema = std::string(v1::kSchema);
  response.request_id = request.request_id;
  response.operation = request.operation;
  response.status = std::string(v1::kStatusError);
  response.error = v1::ErrorBody{std::string(code), std::string(message), {}};
  if (base::Error err = response.Validate()) return err;
  return writeResponse(out, {}, response);
}

base::Error Dispatcher::writeResponse(int out, std::string_view payload,
                                      const v1::Response& response) const {
  base::Result<std::string> encoded = v1::Encode(response);
  if (!encoded) return encoded.error();
  if (encoded->size() > v1::kMaxHeaderBytes) return errFrameHeaderTooLarge;
  return v1::WriteFrame(base::FdSink(out), v1::kResponseMagic, *encoded, payload);
}

// The ledger belongs to the Appender, so without one there is nowhere to log and the failure is
// dropped.
void Dispatcher::logFailure(const v1::Request& request, const base::Error& err) const {
  if (!Appender) return;
  Appender->Ledger.LogError(request.request_id, ClientID, request.operation, err.text());
}

// Sends exactly size bytes and fails if the file is shorter; a size of 0 returns at once.
// stall_limit bounds the time without progress, not the whole transfer, so a slow client that
// keeps reading is not cut off.
base::Error copyDownload(const base::Context& ctx, int file, int out, std::int64_t size,
                         base::Duration stall_limit) {
  NonBlocking nonblocking(out);
  // Handed to sendfile and pread explicitly, so neither of them uses or moves the file's own
  // position.
  off_t offset = 0;
  std::int64_t sent = 0;
  bool use_sendfile = true;
  std::vector<char> pending;
  std::size_t pending_at = 0;
  // A steady clock, so that setting the system time neither triggers nor delays the stall limit.
  auto last_progress = std::chrono::steady_clock::now();
  while (sent < size) {
    if (base::Error err = ctx.err()) return err;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(size - sent, kCopyChunk));
    base::Result<std::size_t> moved =
        copyStep(file, out, offset, want, use_sendfile, pending, pending_at);
    if (!moved) return moved.error();
    if (*moved > 0) {
      sent += static_cast<std::int64_t>(*moved);
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    const auto idle = std::chrono::steady_clock::now() - last_progress;
    if (idle >= stall_limit) return errDownloadStalled;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall_limit - idle);
    pollfd p{out, POLLOUT, 0};
    // The cast drops fractions: with 0.4 ms left the count is 0, and the added 1 keeps poll from
    // returning at once in a busy loop. The cap of 1000 brings the loop back to the cancellation
    // check about once a second; 3800 ms left still waits 1000.
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000));
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return base::SystemError("poll", errno);
    // A reader gone away shows as POLLERR; the next write names it (EPIPE).
  }
  return {};
}

}  // namespace torvex::mobileworker
