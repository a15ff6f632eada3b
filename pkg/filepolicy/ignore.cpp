/*
 * Holds the fixed pattern table and hands out a view of it, valid for the whole program because
 * the table is static.
 */
#include "pkg/filepolicy/ignore.hpp"

#include <array>

namespace torvex::filepolicy {

namespace {

// The size must match the list: extra entries fail to compile, but missing ones leave empty
// patterns at the end.
constexpr std::array<std::string_view, 24> kPatterns = {
    "**/~$*",   "**/.~lock.*#",  "**/*.tmp",   "**/*.bak",         "**/.DS_Store",
    "**/Thumbs.db", "**/desktop.ini", "**/.vscode", "**/.idea",    "**/*.swp",
    "**/*.swo", "**/node_modules", "**/__pycache__", "**/*.o",     "**/*.pyc",
    "**/.git",  "**/*.dwl",      "**/*.dwl2",  "**/*.sv$",         "**/*.ac$",
    "**/*.wbk", "**/*.asd",      "**/*.xlk",   "**/*.laccdb"};

}  // namespace

std::span<const std::string_view> BuiltinIgnorePatterns() { return kPatterns; }

}  // namespace torvex::filepolicy
