/*
 * Builds the entry names of a bundle. A display name is split into parts, each part is cleaned,
 * and the parts are joined again; uniqueArchiveName then settles clashes through a map that the
 * caller keeps for the whole bundle.
 */
#include "public-shares/web/archive_names.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "public-shares/listing/tree.hpp"

namespace torvex::publicshares::web {
namespace {

// Characters that Windows refuses in a file name, or that would split
// the entry's path.
constexpr std::string_view kUnsafe = "\\/:*?\"<>|";

bool unsafe(char32_t c) {
  // The test for ASCII must precede the cast: U+013A cut to one byte would be 0x3A, a colon.
  return c < 0x20 || c == 0x7F || (c < 0x80 && kUnsafe.find(static_cast<char>(c)) != kUnsafe.npos);
}

std::string joinParts(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, "/"));
}

}  // namespace

std::string objectDisplayPath(const channel::PublicObject& object) {
  return joinParts(listing::listingPathParts(object.DisplayName));
}

std::string safeArchivePart(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Rune r = base::DecodeRune(text, i);
    i += r.size;
    if (unsafe(r.code)) {
      mapped.push_back('_');
    } else {
      base::AppendRune(mapped, r.valid ? r.code : base::kReplacementChar);
    }
  }
  std::string_view trimmed = base::TrimSpace(mapped);
  const std::size_t first = trimmed.find_first_not_of('.');
  // For "..koniec.." first is 2 and the last other character is at 7, so six characters are kept.
  trimmed = first == std::string_view::npos
                ? std::string_view()
                : trimmed.substr(first, trimmed.find_last_not_of('.') - first + 1);
  return trimmed.empty() ? std::string("plik") : std::string(trimmed);
}

std::string safeArchivePath(std::string_view display_name) {
  std::vector<std::string> parts = listing::listingPathParts(display_name);
  for (std::string& part : parts) part = safeArchivePart(part);
  return joinParts(parts);
}

std::string uniqueArchiveName(const std::string& name, usedArchiveNames& used) {
  const int count = ++used[base::ToLower(name)];
  if (count == 1) return name;
  const std::size_t last_part = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot counts only after the last slash: "v1.0/notes" has no extension.
  const bool has_ext = dot != std::string::npos && (last_part == std::string::npos || dot > last_part);
  const std::string_view stem = has_ext ? std::string_view(name).substr(0, dot) : name;
  const std::string_view ext = has_ext ? std::string_view(name).substr(dot) : std::string_view();
  // Starts at the request count, so the second "a.txt" tries " (2)" first and moves to " (3)" if
  // that is taken.
  for (int n = count;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    std::string key = base::ToLower(candidate);
    if (used.find(key) != used.end()) continue;
    // The new name is recorded too, so a later request for it gets a number of its own.
    used.emplace(std::move(key), 1);
    return candidate;
  }
}

}  // namespace torvex::publicshares::web
