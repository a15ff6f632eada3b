/*
 * Builds each log message into one finished line and hands it to the configured output or to
 * standard error. The level is an atomic that is checked first, without a lock; the prefix and the
 * output share a mutex that Log holds while it builds and writes the line. Loggers are plain
 * values: Scoped and Tagged return changed copies, while level, prefix and output apply to the
 * whole process.
 */
#include "pkg/talk/talk.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/quote.hpp"

namespace torvex::talk {

namespace {

// Relaxed order is enough because no other data is published through the level; a thread may
// briefly see the old value.
std::atomic<std::int32_t> cur_level{kLevelInfo};

// `prefix` and `out` change rarely and are read for every line.
std::mutex settings_mu;
std::string prefix;
Output out;

struct LevelWord {
  std::string_view word;
  std::int32_t level;
};

// clang-format off
constexpr std::array<LevelWord, 15> kLevelWords = {{
    {"0", kLevelOff},     {"off", kLevelOff},      {"silent", kLevelOff},
    {"1", kLevelError},   {"err", kLevelError},    {"error", kLevelError},
    {"2", kLevelWarning}, {"warn", kLevelWarning}, {"warning", kLevelWarning},
    {"3", kLevelInfo},    {"info", kLevelInfo},
    {"4", kLevelDebug},   {"debug", kLevelDebug},
    {"5", kLevelTrace},   {"trace", kLevelTrace},
}};
// clang-format on

std::string_view level_name(std::int32_t level) {
  switch (level) {
    case kLevelError:
      return "error";
    case kLevelWarning:
      return "warning";
    case kLevelInfo:
      return "info";
    case kLevelDebug:
      return "debug";
    // Levels above trace are also named trace; zero and below do not get here, since Log stops
    // them through Enabled.
    default:
      return "trace";
  }
}

void write_stderr(std::string_view line) {
  // write may take only part of the line, so the loop sends the rest.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Keeps a message on its line: CR and LF are written as escapes.
void append_one_line(std::string& line, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
}

bool needs_quotes(std::string_view value) {
  // An empty value is written as key="" so that it shows as a value.
  if (value.empty()) return true;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // This covers control characters, the blank and DEL. The unsigned cast keeps bytes from 0x80
    // up out of the first test, so UTF-8 text alone does not cause quoting.
    if (u <= ' ' || u == 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::int32_t Level() { return cur_level.load(std::memory_order_relaxed); }

void SetLevel(std::int32_t level) { cur_level.store(level, std::memory_order_relaxed); }

void SetLevelString(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const LevelWord& w : kLevelWords) {
    if (lower == w.word) {
      SetLevel(w.level);
      return;
    }
  }
  SetLevel(kLevelInfo);
}

std::string Prefix() {
  std::lock_guard lock(settings_mu);
  return prefix;
}

void SetPrefix(std::string p) {
  std::lock_guard lock(settings_mu);
  prefix = std::move(p);
}

void SetOutput(Output o) {
  std::lock_guard lock(settings_mu);
  out = std::move(o);
}

void ConfigureFromEnvironment(const LookupEnv& lookup) {
  LookupEnv get = lookup;
  if (!get) {
    get = [](std::string_view name) -> std::optional<std::string> {
      const char* value = std::getenv(std::string(name).c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
  }
  // The reset makes an unset or empty TORVEX_LOG give info whatever the level was before. The
  // prefix has no such reset and keeps its earlier value.
  SetLevel(kLevelInfo);
  if (std::optional<std::string> level = get("TORVEX_LOG"); level && !level->empty()) {
    SetLevelString(*level);
  }
  if (std::optional<std::string> p = get("TORVEX_LOG_PREFIX"); p && !p->empty()) {
    SetPrefix(std::move(*p));
  }
}

Logger Logger::Scoped(std::string_view scope) const {
  Logger child = *this;
  // The slash goes only between two non-empty parts, so scoping the root to "svn" gives "svn", not
  // "/svn".
  if (!child.scope_.empty() && !scope.empty()) child.scope_ += '/';
  child.scope_ += scope;
  return child;
}

Logger Logger::Tagged(std::string key, std::string value) const {
  Logger child = *this;
  child.tags_.insert_or_assign(std::move(key), std::move(value));
  return child;
}

// At level 2, messages of level 1 and 2 pass and 3 does not; a message of level 0 or below is
// refused at any setting.
bool Logger::Enabled(std::int32_t level) { return level > kLevelOff && level <= Level(); }

void Logger::Log(std::int32_t level, std::string_view message) const {
  if (!Enabled(level)) return;
  // Held until the line is written, so that lines from several threads do not mix and the output
  // is not replaced during a call. The output function must not log an enabled message or call the
  // prefix and output functions, because this mutex is not recursive.
  std::lock_guard lock(settings_mu);
  std::string line = prefix;
  line += level_name(level);
  line += ": ";
  if (!scope_.empty()) {
    append_one_line(line, scope_);
    line += ": ";
  }
  append_one_line(line, message);
  for (const auto& [key, value] : tags_) {
    line += ' ';
    append_one_line(line, key);
    line += '=';
    append_one_line(line, needs_quotes(value) ? base::quote(value) : value);
  }
  line += '\n';
  if (out) {
    out(line);
  } else {
    write_stderr(line);
  }
}

const Logger& Root() {
  static const Logger kRoot;
  return kRoot;
}

}  // namespace torvex::talk
