// A large-file transfer client for end-to-end tests, with frame code of its
// own: it starts the built worker per request as the session child does (an
// empty environment, `vadir-v1 -config <path> <client>`), writes one request
// frame and its payload, and reads the reply frames and a window's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/command.hpp"
#include "base/json.hpp"

namespace torvex::e2e {

struct VadirFrame {
  std::string status;  // "ok", "continue" or "error"
  base::json::Value header;

  // A member of "result" or "error" (numbers and texts as their text);
  // empty when absent.
  [[nodiscard]] std::string result(const std::string& name) const;
  [[nodiscard]] std::string error(const std::string& name) const;
  [[nodiscard]] std::string detail(const std::string& name) const;
  [[nodiscard]] std::int64_t resultInt(const std::string& name) const;
};

struct VadirRun {
  int exit = -1;
  int signal = 0;
  std::vector<VadirFrame> frames;
  std::string stdout_bytes;  // all of standard output when no window file was asked for
  std::string stderr_text;
  std::int64_t payload_received = 0;
};

// Where a request's payload comes from: `length` bytes of `file` from
// `offset`, or `bytes`.
struct VadirPayload {
  std::string file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::string bytes;
};

struct VadirSend {
  std::string header;  // the request JSON
  VadirPayload payload;
  // Close standard input after this many payload bytes (a cut window).
  std::optional<std::int64_t> cut_after;
  // SIGKILL the worker after this many payload bytes.
  std::optional<std::int64_t> kill_after;
  // A GET window's bytes go to this file at the window's offset.
  std::string window_file;
  // Raw bytes sent instead of a framed header.
  std::optional<std::string> raw;
  // After this many payload bytes, run `on_hold` and send nothing more,
  // leaving standard input open until the server ends the request (the
  // session is killed at once when the test has failed by then).
  std::optional<std::int64_t> hold_after;
  std::function<void()> on_hold;
};

class VadirClient {
 public:
  VadirClient(std::string worker, std::string config, std::string client)
      : worker_(std::move(worker)), config_(std::move(config)), client_(std::move(client)) {}

  VadirRun Send(const VadirSend& send) const;
  // The worker with other arguments and no input.
  VadirRun Args(const std::vector<std::string>& args) const;
  // The process group id of the last worker started, written to `pid_file`
  // before the request is sent (hooks kill it).
  std::string pid_file;
  // When set, each request runs this command (such as an ssh login whose
  // forced command serves the protocol) in place of the worker.
  std::optional<base::Command> launcher;

 private:
  std::string worker_, config_, client_;
};

// A file whose every 8-byte word holds its own offset; its SHA-256.
std::string writeOffsetFile(const std::string& path, std::int64_t size);

// Request headers.
std::string IdentityJSON(const std::string& repo, const std::string& path, const std::string& gen,
                         std::int64_t size, const std::string& sha);
std::string VadirRequest(const std::string& op, const std::string& identity,
                         const std::string& extra = "");

}  // namespace torvex::e2e
