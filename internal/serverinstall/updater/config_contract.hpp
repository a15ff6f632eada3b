// Configuration contracts: what a release needs, recommends, deprecates or
// removed in one INI-like configuration file, compared with the operator's
// file.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"
#include "internal/serverinstall/updater/records.hpp"

namespace torvex::serverinstall::updater {

// Normalised key ("section.key", trimmed, lower case) to trimmed value.
using ConfigKeys = std::map<std::string, std::string>;

// Lines of a configuration file may be at most this long, line feed
// included.
inline constexpr std::size_t kMaxConfigLine = 64 * 1024;

// Trimmed and lower-cased.
std::string norm(std::string_view key);

// The key set of the lines of `in`: "[section]" lines set the section that
// keys without "." get in front; "key = value" lines set keys, the last one
// winning; "#" comments, blank lines and lines without "=" are skipped. A
// line that is too long is "config line too long".
base::Result<ConfigKeys> parseConfigKeys(std::istream& in);

// parseConfigKeys of the file at `path`.
base::Result<ConfigKeys> readConfigKeys(const std::string& path);

// The findings of one contract, in the order: unreadable file (alone),
// missing required keys (FAIL), missing recommended keys, present deprecated
// and removed keys, unchanged old defaults (WARN).
std::vector<ConfigIssue> checkConfigContract(const manifest::ConfigContract& contract);

}  // namespace torvex::serverinstall::updater
