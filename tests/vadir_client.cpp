/*
 * Drives a worker process over its stdin and stdout for end-to-end tests and collects what it
 * answered. Request text is built by string concatenation, and a session then frames it as a magic
 * line, a decimal byte count and the JSON header, followed by optional payload bytes. Sending runs
 * on a second thread while the calling thread parses replies, so neither pipe can fill up and
 * stall the other. Protocol violations become gtest failures, while process results and decoded
 * frames go into the returned run for the test to check.
 */
#include "tests/vadir_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/command.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "tests/harness/worker_harness.hpp"

namespace torvex::e2e {

namespace {

constexpr const char* kRequestID = "99999999-2222-4333-8444-555555555555";

// A missing member, a null and an unsupported kind all read as the empty string, so callers cannot
// tell them from a member that is really empty.
std::string memberText(const base::json::Value* v) {
  if (!v) return "";
  if (v->kind() == base::json::Kind::kString) return v->string();
  if (v->kind() == base::json::Kind::kNumber) return std::string(v->number());
  return "";
}

// Reads the reply stream: frames, and after a GET window's ok frame its
// payload into `window_file`.
void readReplies(int fd, const std::string& window_file, VadirRun& run) {
  // Bytes before pos are consumed and those after it still wait to be parsed; one read may hold
  // several frames, or only part of one.
  std::string buf;
  std::size_t pos = 0;
  bool eof = false;
  auto fill = [&]() {
    if (eof) return false;
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) {
      eof = true;
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  auto line = [&](std::string& out) {
    for (;;) {
      std::size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        out = buf.substr(pos, nl - pos);
        pos = nl + 1;
        return true;
      }
      if (!fill()) return false;
    }
  };
  for (;;) {
    std::string magic, length;
    // End of stream here is the normal end of the session; after a magic line it counts as a
    // failure.
    if (!line(magic)) break;
    if (magic != "TORVEX-VADIR-RESULT/1" || !line(length)) {
      ADD_FAILURE() << "bad reply frame: " << magic;
      break;
    }
    const std::size_t n = std::stoul(length);
    while (buf.size() - pos < n && fill()) {
    }
    if (buf.size() - pos < n) {
      ADD_FAILURE() << "short reply header";
      break;
    }
    VadirFrame frame;
    EXPECT_FALSE(base::json::Decode(buf.substr(pos, n), frame.header));
    pos += n;
    frame.status = memberText(frame.header.find("status"));
    run.frames.push_back(frame);
    const std::int64_t payload = frame.resultInt("payload_size");
    if (frame.status == "ok" && payload > 0 && !window_file.empty()) {
      // Without O_TRUNC, windows already in the file survive, and each lands at its own offset:
      // offset 100 with payload_size 50 fills bytes 100 to 149.
      base::Result<base::Fd> out = base::OpenFile(window_file, O_WRONLY | O_CREAT, 0600);
      EXPECT_TRUE(out);
      std::int64_t at = frame.resultInt("offset");
      std::int64_t left = payload;
      while (left > 0) {
        // Dropping the buffer once it is used up keeps a large window from piling up in memory. If
        // the stream ends early, payload_received simply stays short of payload_size.
        if (pos == buf.size()) {
          buf.clear();
          pos = 0;
          if (!fill()) break;
        }
        // Capping at left leaves any following frame in the buffer for the next pass.
        std::size_t take = std::min<std::size_t>(buf.size() - pos, static_cast<std::size_t>(left));
        EXPECT_EQ(::pwrite(out->get(), buf.data() + pos, take, at), static_cast<ssize_t>(take));
        pos += take;
        at += static_cast<std::int64_t>(take);
        left -= static_cast<std::int64_t>(take);
        run.payload_received += static_cast<std::int64_t>(take);
      }
    }
  }
  // After a bad frame the worker may still be writing, so its output is read to the end to keep it
  // from blocking on a full pipe.
  while (fill()) {
  }
  run.stdout_bytes = buf;
}

}  // namespace

std::string VadirFrame::result(const std::string& name) const {
  const base::json::Value* r = header.find("result");
  return r ? memberText(r->find(name)) : "";
}
std::string VadirFrame::error(const std::string& name) const {
  const base::json::Value* e = header.find("error");
  return e ? memberText(e->find(name)) : "";
}
std::string VadirFrame::detail(const std::string& name) const {
  const base::json::Value* e = header.find("error");
  const base::json::Value* d = e ? e->find("details") : nullptr;
  return d ? memberText(d->find(name)) : "";
}
// An absent member gives 0, which is why a frame without payload_size skips the window copy.
std::int64_t VadirFrame::resultInt(const std::string& name) const {
  std::string t = result(name);
  return t.empty() ? 0 : std::stoll(t);
}

std::string IdentityJSON(const std::string& repo, const std::string& path, const std::string& gen,
                         std::int64_t size, const std::string& sha) {
  // Values are inserted without JSON escaping, so they must not contain quotes, backslashes or
  // control characters.
  return "{\"logical_repo_id\":\"" + repo + "\",\"logical_path\":\"" + path +
         "\",\"generation_id\":\"" + gen + "\",\"expected_size\":" + std::to_string(size) +
         ",\"sha256\":\"" + sha + "\"}";
}

std::string VadirRequest(const std::string& op, const std::string& identity,
                         const std::string& extra) {
  // The identity must already be JSON text, and extra must be empty or start with a comma, because
  // it directly follows the identity value.
  return "{\"schema\":\"torvex.vadir/v1\",\"request_id\":\"" + std::string(kRequestID) +
         "\",\"operation\":\"" + op + "\",\"identity\":" + identity + extra + "}";
}

VadirRun VadirClient::Args(const std::vector<std::string>& args) const {
  base::Command cmd;
  cmd.path = worker_;
  cmd.argv0 = "torvex-worker";
  cmd.args = args;
  const Outcome r = RunCommand(cmd);
  VadirRun run;
  run.exit = r.status;
  run.stdout_bytes = r.out;
  run.stderr_text = r.err;
  return run;
}

VadirRun VadirClient::Send(const VadirSend& send) const {
  ::signal(SIGPIPE, SIG_IGN);
  VadirRun run;
  base::Result<base::Pipe> in = base::MakePipe();
  base::Result<base::Pipe> out = base::MakePipe();
  base::Result<std::string> err_dir = base::MakeTempDir("vadir-client-");
  EXPECT_TRUE(in && out && err_dir);
  const std::string err_path = *err_dir + "/stderr";
  base::Result<base::Fd> err_fd = base::OpenFile(err_path, O_RDWR | O_CREAT, 0600);
  base::Command cmd;
  // A launcher replaces the whole command line, but the pipes, stderr file and process group below
  // are still set on it.
  if (launcher) {
    cmd = *launcher;
  } else {
    cmd.path = worker_;
    cmd.argv0 = "torvex-worker";
    cmd.args = {"vadir-v1", "-config", config_, client_};
  }
  cmd.stdin_from = base::Input::FromFd(in->read.get());
  cmd.stdout_to = base::Output::ToFd(out->write.get());
  cmd.stderr_to = base::Output::ToFd(err_fd->get());
  cmd.own_process_group = true;
  // The session's bound: its end kills the process group, which ends the
  // reads and writes below.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::testing::kChildBound);
  base::Result<base::Process> proc = cmd.start(ctx);
  EXPECT_TRUE(proc) << proc.error().text();
  (void)in->read.close();
  (void)out->write.close();
  // With the parent's copies of the child's pipe ends closed, the reader can see end of file once
  // the child side is done, and writes to a dead child fail.
  if (!pid_file.empty()) {
    std::ofstream(pid_file) << proc->pid() << "\n";
  }
  std::thread writer([&] {
    std::string frame;
    if (send.raw) {
      frame = *send.raw;
    } else {
      frame = "TORVEX-VADIR/1\n" + std::to_string(send.header.size()) + "\n" + send.header;
    }
    if (base::WriteAll(in->write.get(), frame)) return;
    // The smallest limit wins. With a 1000-byte payload and kill_after 300, 300 bytes are sent and
    // the kill follows; with hold_after 2000 the limit stays 1000, the hold is never reached and
    // stdin closes normally.
    std::int64_t limit = send.payload.file.empty()
                             ? static_cast<std::int64_t>(send.payload.bytes.size())
                             : send.payload.length;
    if (send.cut_after) limit = std::min(limit, *send.cut_after);
    if (send.hold_after) limit = std::min(limit, *send.hold_after);
    if (send.kill_after) limit = std::min(limit, *send.kill_after);
    std::int64_t sent = 0;
    if (!send.payload.file.empty()) {
      base::Result<base::Fd> f = base::OpenFile(send.payload.file, O_RDONLY);
      std::vector<char> chunk(1 << 20);
      while (f && sent < limit) {
        std::size_t want = std::min<std::int64_t>(limit - sent, chunk.size());
        ssize_t n = ::pread(f->get(), chunk.data(), want, send.payload.offset + sent);
        if (n <= 0) break;
        if (base::WriteAll(in->write.get(), std::string_view(chunk.data(), n))) break;
        sent += n;
      }
    } else if (limit > 0) {
      // WriteAll yields a true value on error, so sent advances only after a complete write.
      if (!base::WriteAll(in->write.get(), std::string_view(send.payload.bytes).substr(0, limit))) {
        sent = limit;
      }
    }
    if (send.kill_after && sent >= *send.kill_after) {
      (void)proc->signal(SIGKILL);
    }
    // Returning here leaves stdin open, so the worker sees a stalled upload instead of an end of
    // file. The on_hold callback runs on this writer thread while replies are still being read.
    if (send.hold_after && sent >= *send.hold_after) {
      if (send.on_hold) send.on_hold();
      // A test that failed meanwhile does not wait for the held session.
      if (::testing::Test::HasFailure()) (void)proc->signal(SIGKILL);
      return;
    }
    (void)in->write.close();
  });
  readReplies(out->read.get(), send.window_file, run);
  // The writer may still signal proc, so it is joined before the process is waited for.
  writer.join();
  base::Result<base::ProcessState> state = proc->wait();
  cancel();
  if (state) {
    run.exit = state->exit_code;
    run.signal = state->signal;
    EXPECT_FALSE(state->context_error)
        << "vadir session " << Describe(cmd) << " still running after "
        << base::FormatDuration(base::testing::kChildBound) << "; killed";
  }
  ::lseek(err_fd->get(), 0, SEEK_SET);
  run.stderr_text = *base::ReadAll(err_fd->get(), 1 << 20);
  std::filesystem::remove_all(*err_dir);
  return run;
}

// Fills each 8-byte word with its own file offset, little-endian, so misplaced data is
// recognisable by content. For size 20, bytes 8 to 15 are 08 followed by seven zeros, and the last
// word is cut to 10 00 00 00. Returns the SHA-256 of the content in hex, hashed in chunks of up to
// 65536 bytes.
std::string writeOffsetFile(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  base::Sha256Hasher hasher;
  std::string chunk;
  for (std::int64_t at = 0; at < size;) {
    chunk.clear();
    for (int i = 0; i < 8192 && at < size; ++i) {
      std::uint64_t word = static_cast<std::uint64_t>(at);
      for (int b = 0; b < 8 && at < size; ++b, ++at) {
        chunk.push_back(static_cast<char>((word >> (8 * b)) & 0xff));
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    hasher.update(chunk);
  }
  return base::HexEncode(base::AsBytes(hasher.finish()));
}

}  // namespace torvex::e2e
