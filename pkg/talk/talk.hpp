// The shared diagnostic logger: single lines on standard error, no log file.
//
// The level and the line prefix are process-wide. Programs take them from
// TORVEX_LOG and TORVEX_LOG_PREFIX at start (ConfigureFromEnvironment); the
// level may change at any time while other threads log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::talk {

inline constexpr std::int32_t kLevelOff = 0;
inline constexpr std::int32_t kLevelError = 1;
inline constexpr std::int32_t kLevelWarning = 2;
inline constexpr std::int32_t kLevelInfo = 3;
inline constexpr std::int32_t kLevelDebug = 4;
inline constexpr std::int32_t kLevelTrace = 5;

[[nodiscard]] std::int32_t Level();
void SetLevel(std::int32_t level);

// Sets the level from a digit "0" to "5" or a level word ("off" or "silent",
// "err" or "error", "warn" or "warning", "info", "debug", "trace") in any
// case. Blanks are not trimmed; anything else sets info.
void SetLevelString(std::string_view text);

[[nodiscard]] std::string Prefix();
void SetPrefix(std::string prefix);

// Where finished lines go (each with its line feed, one call per line);
// nullptr restores standard error.
using Output = std::function<void(std::string_view line)>;
void SetOutput(Output out);

// Looks up an environment variable; nullopt when it is not set.
using LookupEnv = std::function<std::optional<std::string>(std::string_view name)>;

// Program start: level info, then TORVEX_LOG and TORVEX_LOG_PREFIX where they
// are set and not empty. Without a lookup the process environment is read.
void ConfigureFromEnvironment(const LookupEnv& lookup = {});

// A logger names the part of the program that speaks (its scope) and carries
// tags written after every message. Copies are cheap enough to pass around.
class Logger {
 public:
  Logger() = default;

  [[nodiscard]] const std::string& scope() const { return scope_; }
  [[nodiscard]] const std::map<std::string, std::string>& tags() const { return tags_; }

  // A logger for a part of this one's scope ("parent/child").
  [[nodiscard]] Logger Scoped(std::string_view scope) const;
  // A logger with one more tag (or the tag replaced).
  [[nodiscard]] Logger Tagged(std::string key, std::string value) const;

  // True when a message of this level is written at the current level.
  [[nodiscard]] static bool Enabled(std::int32_t level);

  // One line: prefix, level word, ": ", scope and ": " when there is a scope,
  // the message, then " key=value" per tag in key order. Line breaks in the
  // message and the tags are escaped so that a line stays one line.
  void Log(std::int32_t level, std::string_view message) const;
  void Error(std::string_view message) const { Log(kLevelError, message); }
  void Warn(std::string_view message) const { Log(kLevelWarning, message); }
  void Info(std::string_view message) const { Log(kLevelInfo, message); }
  void Debug(std::string_view message) const { Log(kLevelDebug, message); }
  void Trace(std::string_view message) const { Log(kLevelTrace, message); }

 private:
  std::string scope_;
  std::map<std::string, std::string> tags_;
};

// The root logger: no scope, no tags.
const Logger& Root();

}  // namespace torvex::talk
