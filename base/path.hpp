// Lexical path forms: nothing is looked up on the file system.
#pragma once

#include <string>
#include <string_view>

namespace torvex::base {

// Redundant separators and "." and ".." elements removed, no trailing "/"
// (except for "/" itself); the empty path is ".".
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; an empty `dir` gives the
// cleaned `name` alone.
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last "/", cleaned; "." without a "/".
std::string DirPath(std::string_view path);

// The last element, trailing "/" dropped first: "." for the empty path, "/"
// for a path of slashes only.
std::string BasePath(std::string_view path);

// The suffix of the last element from its last ".", or empty.
std::string ExtPath(std::string_view path);

// Begins with "/".
inline bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace torvex::base
