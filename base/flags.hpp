// Command-line flags in the familiar single-dash style.
//
// A flag is written "-name" or "--name"; a value follows as "-name=value" or
// as the next argument; a boolean flag takes no separate value ("-v", or
// "-v=false"). Parsing stops before the first argument that is not a flag
// (a lone "-" is one) and after "--". "-h" and "-help", unless defined,
// ask for help.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::base {

extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  // `name` heads the usage text ("Usage of <name>:").
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag with its default value and usage line and returns the
  // variable that holds its value, owned by the set. A back-quoted word in
  // the usage names the value in the usage text: "read settings from `path`".
  // Defining a name twice is a programming error and aborts.
  std::string* string_flag(std::string name, std::string value, std::string usage);
  bool* bool_flag(std::string name, bool value, std::string usage);
  std::int64_t* int64_flag(std::string name, std::int64_t value, std::string usage);
  Duration* duration_flag(std::string name, Duration value, std::string usage);

  // The same, storing into the caller's variable.
  void string_var(std::string* target, std::string name, std::string value, std::string usage);
  void bool_var(bool* target, std::string name, bool value, std::string usage);
  void int64_var(std::int64_t* target, std::string name, std::int64_t value, std::string usage);
  void duration_var(Duration* target, std::string name, Duration value, std::string usage);

  // Parses the arguments after the program or command name. Errors:
  //   flag provided but not defined: -x
  //   flag needs an argument: -x
  //   invalid value "abc" for flag -n: parse error
  //   invalid boolean value "maybe" for -v: parse error
  //   bad flag syntax: ---x
  // and ErrHelp for "-h"/"-help". On an error the message (not for help) and
  // then the usage go to the output, when one is set.
  Error parse(const std::vector<std::string>& arguments);

  // Where parse reports its errors; unset, nothing is written.
  void set_output(std::function<void(std::string_view)> output) { output_ = std::move(output); }
  // Replaces the usage text that parse writes after an error.
  void set_usage(std::function<void()> usage) { usage_ = std::move(usage); }

  [[nodiscard]] const std::string& name() const { return name_; }
  // "Usage of <name>:\n" followed by defaults().
  [[nodiscard]] std::string usage() const;
  // One entry per flag, sorted by name:
  //   "  -name type\n    \tusage (default value)\n"
  // (a one-letter flag without a type keeps its usage on the same line after
  // a tab; zero defaults are not mentioned; string defaults are quoted).
  [[nodiscard]] std::string defaults() const;

  [[nodiscard]] const std::vector<std::string>& args() const { return args_; }
  [[nodiscard]] bool parsed() const { return parsed_; }
  // Whether the last parse set the flag.
  [[nodiscard]] bool is_set(std::string_view name) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;  // the value's text at definition
    std::string zero_text;     // the text of the type's zero value
    std::string type_name;     // empty for booleans
    bool is_bool = false;
    bool is_string = false;
    // Sets the variable from text; the error is the value's own reason.
    std::function<Error(std::string_view)> set;
  };

  void define(Flag flag);
  Error fail(std::string message);
  void write_usage();

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::function<void(std::string_view)> output_;
  std::function<void()> usage_;
  std::vector<std::shared_ptr<void>> owned_;  // variables made by the *_flag forms
};

}  // namespace torvex::base
