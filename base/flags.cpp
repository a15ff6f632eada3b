/*
 * Parses command-line flags into typed variables and prints their usage text. Each *_var method
 * stores the default in its target and registers a Flag whose set function parses text into that
 * target; the *_flag methods do the same for a value that the FlagSet holds itself. parse() walks
 * the arguments, looks up each name, calls its set function and leaves the rest in args_. Errors
 * pass through fail(), which prints the message and the usage before returning, while a help
 * request prints only the usage and returns ErrHelp.
 */
#include "base/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/quote.hpp"

namespace torvex::base {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOk(std::string_view s) {
  // saw holds the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else. "0x_1f" passes, "1__0" fails at the second
  // underscore and "1_" fails at the end.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed integer with an optional base prefix (0x, 0o, 0b, or a leading 0
// for octal) and underscores between digits.
Result<std::int64_t> ParseInt64(std::string_view text) {
  // The parsing eats into a copy, because UnderscoreOk needs the full text with its sign and
  // prefix.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(kParseError);
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only when something follows it. A bare "0x" falls to the octal branch, where
    // x has the value 33 and is refused as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // A lone "0" becomes empty here, so the loop does not run and the result is 0. "010" gives
      // 8.
      s.remove_prefix(1);
    }
  }
  // 2^63 is the magnitude of the lowest int64 value, so it is valid only with a minus sign.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(kParseError);
    }
    // Letters up to z were given values of 10 to 35, so this test is what refuses those outside
    // the base, as well as the 9 in "09".
    if (digit >= base) return Fail(kParseError);
    // The scan goes on after an overflow, so that a bad character later in the text is still
    // reported as a parse error and not as a range error.
    if (overflow) continue;
    // Tests whether n * base + digit would exceed the 64-bit maximum without computing it, since
    // the product itself could wrap.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      overflow = true;
      continue;
    }
    n = n * base + digit;
  }
  // The loop skipped underscores wherever they stood; their placement is judged only here.
  if (underscores && !UnderscoreOk(text)) return Fail(kParseError);
  if (overflow || n > kLimit || (!negative && n == kLimit)) return Fail(kRangeError);
  // Negates in unsigned arithmetic, where nothing can overflow. For n = 2^63 the bit pattern stays
  // the same and becomes the lowest int64 value.
  if (negative) return static_cast<std::int64_t>(~n + 1);
  return static_cast<std::int64_t>(n);
}

// Only these spellings count: "tRUE" and "yes" are parse errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(kParseError);
}

// The back-quoted name in a usage text, and the text without the quotes.
void UnquoteUsage(const std::string& usage, std::string& name, std::string& text) {
  text = usage;
  std::size_t open = usage.find('`');
  // Without a pair of back quotes, name keeps what the caller put there. With "write to `path`
  // now", name becomes "path" and the text "write to path now".
  if (open == std::string::npos) return;
  std::size_t close = usage.find('`', open + 1);
  if (close == std::string::npos) return;
  name = usage.substr(open + 1, close - open - 1);
  text = usage.substr(0, open) + name + usage.substr(close + 1);
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(Flag flag) {
  // emplace would silently keep the first definition, so a second flag of the same name ends the
  // process instead.
  if (flags_.count(flag.name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  // The key is a separate copy because the flag it comes from is moved in the same call.
  std::string key = flag.name;
  flags_.emplace(std::move(key), std::move(flag));
}

// The target holds the default from here on, even if parse() never runs. The set function keeps
// the raw pointer, so the target must outlive later parse() calls; the same holds for the other
// *_var methods.
void FlagSet::string_var(std::string* target, std::string name, std::string value,
                         std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.default_text = value;
  f.type_name = "string";
  f.is_string = true;
  *target = std::move(value);
  f.set = [target](std::string_view text) {
    target->assign(text);
    return Error();
  };
  define(std::move(f));
}

void FlagSet::bool_var(bool* target, std::string name, bool value, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.default_text = value ? "true" : "false";
  f.zero_text = "false";
  // Tells parse() that the flag may stand without a value.
  f.is_bool = true;
  *target = value;
  f.set = [target](std::string_view text) {
    Result<bool> v = ParseBool(text);
    // Returning before the assignment leaves the target unchanged when the text is bad.
    if (!v) return v.error();
    *target = *v;
    return Error();
  };
  define(std::move(f));
}

void FlagSet::int64_var(std::int64_t* target, std::string name, std::int64_t value,
                        std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.default_text = std::to_string(value);
  f.zero_text = "0";
  f.type_name = "int";
  *target = value;
  f.set = [target](std::string_view text) {
    Result<std::int64_t> v = ParseInt64(text);
    if (!v) return v.error();
    *target = *v;
    return Error();
  };
  define(std::move(f));
}

void FlagSet::duration_var(Duration* target, std::string name, Duration value, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.default_text = FormatDuration(value);
  // Made by the same formatter as default_text, because defaults() compares the two as text.
  f.zero_text = FormatDuration(Duration::zero());
  f.type_name = "duration";
  *target = value;
  f.set = [target](std::string_view text) {
    Result<Duration> v = ParseDuration(text);
    // The parser's own error is replaced, so a bad duration reads "parse error" like a malformed
    // integer or boolean.
    if (!v) return kParseError;
    *target = *v;
    return Error();
  };
  define(std::move(f));
}

std::string* FlagSet::string_flag(std::string name, std::string value, std::string usage) {
  auto v = std::make_shared<std::string>();
  // owned_ keeps the value alive behind the raw pointer returned below; the caller only borrows it
  // and must not delete it. The other *_flag methods work the same way.
  owned_.push_back(v);
  string_var(v.get(), std::move(name), std::move(value), std::move(usage));
  return v.get();
}

bool* FlagSet::bool_flag(std::string name, bool value, std::string usage) {
  auto v = std::make_shared<bool>();
  owned_.push_back(v);
  bool_var(v.get(), std::move(name), value, std::move(usage));
  return v.get();
}

std::int64_t* FlagSet::int64_flag(std::string name, std::int64_t value, std::string usage) {
  auto v = std::make_shared<std::int64_t>();
  owned_.push_back(v);
  int64_var(v.get(), std::move(name), value, std::move(usage));
  return v.get();
}

Duration* FlagSet::duration_flag(std::string name, Duration value, std::string usage) {
  auto v = std::make_shared<Duration>();
  owned_.push_back(v);
  duration_var(v.get(), std::move(name), value, std::move(usage));
  return v.get();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [key, f] : flags_) {
    std::string line = "  -" + f.name;
    std::string type_name = f.type_name;
    std::string text;
    // type_name goes in as the fallback and is replaced only if the usage text has a back-quoted
    // name.
    UnquoteUsage(f.usage, type_name, text);
    if (!type_name.empty()) line += " " + type_name;
    // A short flag and its usage fit on one line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : text) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A default equal to the zero text is left out: an integer flag with default 0 shows nothing,
    // one with 5 shows "(default 5)".
    if (f.default_text != f.zero_text) {
      line += " (default " + (f.is_string ? quote(f.default_text) : f.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage() const {
  std::string head = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return head + defaults();
}

void FlagSet::write_usage() {
  // A custom usage function takes precedence over the output function; with neither set, nothing
  // is printed.
  if (usage_) {
    usage_();
  } else if (output_) {
    output_(usage());
  }
}

Error FlagSet::fail(std::string message) {
  // The newline is added only to the printed text; the returned error carries the bare message.
  if (output_) output_(message + "\n");
  write_usage();
  return Error::New(std::move(message));
}

bool FlagSet::is_set(std::string_view name) const { return actual_.count(name) != 0; }

Error FlagSet::parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  // Only the record of which flags were set is cleared. Targets keep their values from an earlier
  // parse.
  actual_.clear();
  std::size_t i = 0;
  // Each return goes through here so that args_ is filled on failure too. It starts at i, so it
  // includes an argument with bad syntax but not an undefined flag, which i has already passed.
  auto finish = [&](Error err) {
    args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    return err;
  };
  while (i < arguments.size()) {
    const std::string& s = arguments[i];
    // A lone "-" or a word without a dash ends the flags and stays in args_, whereas "--" is
    // skipped.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return finish(fail("bad flag syntax: " + s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first equals sign, so "-o=a=b" gives the value "a=b". "-o=" gives an empty
    // value with has_value true, which differs from having no value.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a program can define its own help or h flag.
      if (name == "help" || name == "h") {
        write_usage();
        return finish(ErrHelp);
      }
      return finish(fail("flag provided but not defined: -" + name));
    }
    Flag& flag = it->second;
    // A boolean takes a value only after an equals sign. "-v false" sets v to true, and "false"
    // then ends the flags as the first remaining argument.
    if (flag.is_bool) {
      if (has_value) {
        if (Error err = flag.set(value); !err.ok()) {
          return finish(fail(
              fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, err.text())));
        }
      } else {
        (void)flag.set("true");
      }
    } else {
      if (!has_value && i < arguments.size()) {
        // The next argument is taken whatever it looks like, so "-n -5" gives the value "-5".
        value = arguments[i++];
        has_value = true;
      }
      if (!has_value) return finish(fail("flag needs an argument: -" + name));
      if (Error err = flag.set(value); !err.ok()) {
        return finish(
            fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, err.text())));
      }
    }
    // Recorded only after the value was accepted, so is_set() stays false for a flag whose only
    // value was refused.
    actual_.insert(name);
  }
  return finish({});
}

}  // namespace torvex::base
