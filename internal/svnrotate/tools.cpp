/*
 * Runs the Subversion command-line tools as child processes and turns their output into strings,
 * numbers, times or a stream of bytes for a caller's sink. Single commands go through runTool,
 * which starts the child, pumps its pipes until end of file, and only then waits for it;
 * outputTool collects that stream for the small queries. dumpRevLoad instead joins two children
 * directly by a pipe and pumps just their standard error. The parent has to close its own write
 * ends after each start, or the pumping would not end. The last part of standard error is kept for
 * error messages.
 */
#include "internal/svnrotate/tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/svnurl/svnurl.hpp"

namespace torvex::svnrotate {

// Keeps the newest kDiagnosticTailBytes bytes across writes. A write at least that long replaces
// everything held; a shorter one is appended and the excess dropped from the front, so 10 bytes
// added to a full tail push out the oldest 10.
void diagnosticTail::Write(std::string_view bytes) {
  if (bytes.size() >= kDiagnosticTailBytes) {
    data.assign(bytes.substr(bytes.size() - kDiagnosticTailBytes));
    return;
  }
  data.append(bytes);
  if (data.size() > kDiagnosticTailBytes) data.erase(0, data.size() - kDiagnosticTailBytes);
}

namespace {

base::Error toolError(const std::string& program, const std::vector<std::string>& args,
                      const base::Error& cause, const diagnosticTail& tail) {
  // The cause is numbered after the listed arguments, so {3} is the cause and {2} the tail: the
  // message reads program, arguments, cause, then what the tool printed.
  return base::Wrapf(cause, "{0} {1}: {3}: {2}", program, fmt::format("{}", fmt::join(args, " ")),
                     base::StderrTail(tail.Bytes()));
}

// The program to execute: absolute as given, else found on PATH.
base::Result<std::string> resolve(const std::string& program) {
  const char* path = std::getenv("PATH");
  return base::LookPath(program, path != nullptr ? path : "");
}

// Reads from a child's pipe into a sink until end of file.
struct stream {
  base::Fd fd;
  std::function<base::Error(std::string_view)> sink;
  base::Error err{};  // the sink's failure; the pipe is then closed
};

// Serves all streams from one thread, so a child filling one pipe is not stuck while another is
// being read. Returns once every stream is closed; a read or sink failure is left in that stream's
// err, and only a poll failure is returned. There is no time limit.
base::Error pump(std::vector<stream>& streams) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::vector<pollfd> fds;
    // owners[i] is the stream behind fds[i]; closed streams are left out, so indexes into streams
    // would not match. The pointers hold because streams is not resized here.
    std::vector<stream*> owners;
    for (stream& s : streams) {
      if (s.fd.valid()) {
        fds.push_back({s.fd.get(), POLLIN, 0});
        owners.push_back(&s);
      }
    }
    if (fds.empty()) return {};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("poll", errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may arrive alone, and the read then
      // returns 0 and closes the stream.
      if (fds[i].revents == 0) continue;
      stream& s = *owners[i];
      ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        s.err = base::SystemError("read", errno);
        (void)s.fd.close();
        continue;
      }
      if (n == 0) {
        (void)s.fd.close();
        continue;
      }
      // The sink gets at most 65536 bytes at a time, cut at arbitrary points, and the view is good
      // only during the call because buf is reused.
      if (base::Error err = s.sink({buf.data(), static_cast<std::size_t>(n)})) {
        // A reader that gave up ends the tool with a broken pipe.
        s.err = err;
        (void)s.fd.close();
      }
    }
  }
}

// A started tool with its standard error kept in a tail.
struct started {
  // Set only when the start succeeded; otherwise err says why.
  std::optional<base::Process> process;
  base::Error err;
};

// Does not close stderr_fd or the descriptor behind out; the caller closes its copies once this
// returns, whether or not the start worked.
started startTool(const std::string& program, const std::vector<std::string>& args, base::Input in,
                  base::Output out, int stderr_fd) {
  started s;
  base::Result<std::string> path = resolve(program);
  if (!path) {
    s.err = path.error();
    return s;
  }
  base::Command cmd;
  cmd.path = *path;
  // The tool sees the name the caller used, not the path found for it.
  cmd.argv0 = program;
  cmd.args = args;
  cmd.env = base::CurrentEnvironment();
  cmd.stdin_from = std::move(in);
  cmd.stdout_to = std::move(out);
  cmd.stderr_to = base::Output::ToFd(stderr_fd);
  base::Result<base::Process> p = cmd.start(base::Background());
  if (!p) {
    s.err = p.error();
  } else {
    s.process.emplace(std::move(*p));
  }
  return s;
}

// Collects the child, and reports either a failure to wait or an unsuccessful exit.
base::Error waitTool(base::Process& process) {
  base::Result<base::ProcessState> state = process.wait();
  if (!state) return state.error();
  return base::ExitError(*state);
}

}  // namespace

// An empty out discards standard output. A failure can come after out has already received bytes,
// so the caller must treat what it wrote as incomplete.
base::Error runTool(base::Input in, const Writer& out, const std::string& program,
                    const std::vector<std::string>& args) {
  diagnosticTail tail;
  base::Result<base::Pipe> err_pipe = base::MakePipe();
  if (!err_pipe) return toolError(program, args, err_pipe.error(), tail);
  std::optional<base::Pipe> out_pipe;
  if (out) {
    base::Result<base::Pipe> p = base::MakePipe();
    if (!p) return toolError(program, args, p.error(), tail);
    out_pipe.emplace(std::move(*p));
  }
  started s =
      startTool(program, args, std::move(in),
                out_pipe ? base::Output::ToFd(out_pipe->write.get()) : base::Output::Discard(),
                err_pipe->write.get());
  (void)err_pipe->write.close();
  // As with the standard error end, a write end left open here would keep the read end from ever
  // reaching end of file, and pump would not return.
  if (out_pipe) (void)out_pipe->write.close();
  if (!s.process) return toolError(program, args, s.err, tail);
  std::vector<stream> streams;
  streams.push_back({std::move(err_pipe->read), [&](std::string_view b) {
                       tail.Write(b);
                       return base::Error();
                     }});
  if (out_pipe) streams.push_back({std::move(out_pipe->read), out});
  // Pumping comes before waiting: a tool blocked on a full pipe would never exit.
  base::Error pump_err = pump(streams);
  base::Error wait_err = waitTool(*s.process);
  // Stream errors go first because they can cause the others: when out fails, its pipe is closed
  // and the tool then usually dies of a broken pipe, which would hide the real reason.
  for (stream& st : streams) {
    if (st.err) return toolError(program, args, st.err, tail);
  }
  if (pump_err) return toolError(program, args, pump_err, tail);
  if (wait_err) return toolError(program, args, wait_err, tail);
  return {};
}

base::Result<std::string> outputTool(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::string out;
  base::Error err = runTool(
      base::Input::Null(),
      [&](std::string_view b) {
        out.append(b);
        return base::Error();
      },
      program, args);
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::int64_t> headRev(const std::string& repo, const std::string& svnlook) {
  base::Result<std::string> out = outputTool(svnlook, {"youngest", repo});
  if (!out) return base::Fail(out.error());
  std::string_view text = base::TrimSpace(*out);
  std::int64_t rev = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rev);
  // The whole trimmed text has to be one number that fits: "42\n" gives 42, while "42 x", empty
  // output or an overflow is an error.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("svnlook youngest: unexpected output {}", base::quote(text)));
  }
  return rev;
}

// Uses the first three fields and ignores the rest, so "2026-01-01 05:30:00 +0530 (Thu, 01 Jan
// 2026)" is read as 2026-01-01T05:30:00+05:30.
base::Result<base::Time> parseSvnlookDate(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  std::vector<std::string_view> fields;
  std::string_view rest = trimmed;
  while (!rest.empty() && fields.size() < 3) {
    std::size_t start = 0;
    while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t' ||
                                   rest[start] == '\n' || rest[start] == '\r')) {
      ++start;
    }
    rest.remove_prefix(start);
    if (rest.empty()) break;
    std::size_t end = rest.find_first_of(" \t\r\n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 3) {
    return base::Fail(base::Errorf("svnlook date: unexpected output {}", base::quote(trimmed)));
  }
  const std::string joined =
      std::string(fields[0]) + " " + std::string(fields[1]) + " " + std::string(fields[2]);
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  std::string_view date = fields[0], clock = fields[1], zone = fields[2];
  // Checks only lengths, separators and digits; month 13 passes here and is left to the RFC 3339
  // reader.
  const bool shape_ok =
      date.size() == 10 && date[4] == '-' && date[7] == '-' && digits(date.substr(0, 4)) &&
      digits(date.substr(5, 2)) && digits(date.substr(8, 2)) && clock.size() == 8 &&
      clock[2] == ':' && clock[5] == ':' && digits(clock.substr(0, 2)) &&
      digits(clock.substr(3, 2)) && digits(clock.substr(6, 2)) && zone.size() == 5 &&
      (zone[0] == '+' || zone[0] == '-') && digits(zone.substr(1));
  if (!shape_ok) {
    return base::Fail(
        base::Errorf("svnlook date: parsing time {} as \"2006-01-02 15:04:05 -0700\": bad format",
                     base::quote(joined)));
  }
  // The same instant in RFC 3339, whose reader checks the ranges.
  const std::string rfc = std::string(date) + "T" + std::string(clock) +
                          std::string(zone.substr(0, 3)) + ":" + std::string(zone.substr(3));
  base::Result<base::Time> t = base::ParseRFC3339(rfc);
  if (!t) return base::Fail(base::Wrapf(t.error(), "svnlook date: {}"));
  return *t;
}

base::Result<base::Time> revDate(const std::string& repo, std::int64_t rev) {
  base::Result<std::string> out = outputTool(kSvnlook, {"date", "-r", std::to_string(rev), repo});
  if (!out) return base::Fail(out.error());
  return parseSvnlookDate(*out);
}

base::Result<std::string> treeListing(const std::string& repo, std::int64_t rev) {
  return outputTool(kSvnlook, {"tree", "--full-paths", "-r", std::to_string(rev), repo});
}

// An empty result means that lslocks listed no locks; a failed run is an error instead.
base::Result<std::string> activeLocks(const std::string& svnadmin, const std::string& repo) {
  base::Result<std::string> out = outputTool(svnadmin, {"lslocks", repo});
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

// Copies one revision without holding the dump in memory. --ignore-uuid leaves the UUID of dst as
// it is.
base::Error dumpRevLoad(const std::string& src, const std::string& dst, std::int64_t rev) {
  const std::vector<std::string> dump_args = {"dump", "--quiet", "-r", std::to_string(rev), src};
  const std::vector<std::string> load_args = {"load", "--quiet", "--ignore-uuid", dst};
  diagnosticTail dump_tail, load_tail;
  base::Result<base::Pipe> data = base::MakePipe();
  base::Result<base::Pipe> dump_err = base::MakePipe();
  base::Result<base::Pipe> load_err = base::MakePipe();
  for (auto* p : {&data, &dump_err, &load_err}) {
    if (!*p) return p->error();
  }
  started dump = startTool(kSvnadmin, dump_args, base::Input::Null(),
                           base::Output::ToFd(data->write.get()), dump_err->write.get());
  (void)data->write.close();
  (void)dump_err->write.close();
  if (!dump.process) return base::Wrapf(dump.err, "svnadmin dump: {}");
  started load = startTool(kSvnadmin, load_args, base::Input::FromFd(data->read.get()),
                           base::Output::Discard(), load_err->write.get());
  // Only the loader reads the dump: a loader that stops early ends the dump
  // with a broken pipe.
  (void)data->read.close();
  (void)load_err->write.close();
  // The dump is already running, so it is killed and collected before returning, or it would be
  // left behind as a zombie.
  if (!load.process) {
    (void)dump.process->signal(SIGKILL);
    (void)waitTool(*dump.process);
    return base::Wrapf(load.err, "svnadmin load: {}");
  }
  // Both error pipes are drained together, since either tool blocking on its messages would also
  // stall the other through the data pipe.
  std::vector<stream> streams;
  streams.push_back({std::move(dump_err->read), [&](std::string_view b) {
                       dump_tail.Write(b);
                       return base::Error();
                     }});
  streams.push_back({std::move(load_err->read), [&](std::string_view b) {
                       load_tail.Write(b);
                       return base::Error();
                     }});
  base::Error pump_err = pump(streams);
  base::Error load_wait = waitTool(*load.process);
  base::Error dump_wait = waitTool(*dump.process);
  // The loader is judged first: if it stops early, the dump fails with a broken pipe as a mere
  // consequence. The dump is still checked after a good load, which alone does not show that the
  // stream was complete.
  if (load_wait) {
    return base::Wrapf(load_wait, "svnadmin load: {1}: {0}", base::StderrTail(load_tail.Bytes()));
  }
  if (dump_wait) {
    return base::Wrapf(dump_wait, "svnadmin dump: {1}: {0}", base::StderrTail(dump_tail.Bytes()));
  }
  return pump_err;
}

// Both ends are included: low 5 and high 9 give "5:9". Without --incremental, the first revision
// is dumped as a full tree, not as changes against the one before.
base::Error writeRangeDump(const std::string& repo, const Writer& out, std::int64_t low,
                           std::int64_t high) {
  return runTool(base::Input::Null(), out, kSvnadmin,
                 {"dump", "--quiet", "-r", std::to_string(low) + ":" + std::to_string(high), repo});
}

// Lists revisions oldest first with their changed paths. --non-interactive keeps svn from stopping
// at a prompt nobody would answer.
base::Error writeLogXML(const std::string& repo, const Writer& out, const std::string& svn) {
  return runTool(base::Input::Null(), out, svn,
                 {"log", "--xml", "-v", "-r", "1:HEAD", svnurl::File(repo), "--non-interactive",
                  "--no-auth-cache"});
}

}  // namespace torvex::svnrotate
