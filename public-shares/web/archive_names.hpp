// Entry names of a ZIP bundle: the share's folders kept, every part safe to
// unpack on any system, and no two entries that a case-blind file system
// would take for one.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::web {

// Lower-cased entry names of one bundle and how often each was asked for.
using usedArchiveNames = std::map<std::string, int, std::less<>>;

// The object's display name as its listing path: parts joined with "/".
std::string objectDisplayPath(const channel::PublicObject& object);

// One name part with control characters, DEL and \ / : * ? " < > | made
// "_", white space and then dots stripped at both ends; "plik" when
// nothing is left. Invalid UTF-8 becomes U+FFFD.
std::string safeArchivePart(std::string_view text);

// The display name's parts, each made safe, joined with "/": never a
// leading "/", never a "." or ".." part.
std::string safeArchivePath(std::string_view display_name);

// `name` the first time its lower case is met; later ones get " (n)"
// before the extension, with n counting up until the result is new too.
std::string uniqueArchiveName(const std::string& name, usedArchiveNames& used);

}  // namespace torvex::publicshares::web
