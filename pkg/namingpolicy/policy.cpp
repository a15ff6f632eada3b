/*
 * Turns an uploaded file name, and optionally the folder path sent with it, into a restricted form
 * or an error. A name is split at its last dot, then base and extension are cleaned separately and
 * joined again. For a path, the name is settled first, the raw path is checked as a whole, and
 * each folder then goes through the same cleaning as a base. A control or format character in a
 * base becomes a hyphen, whereas in a path it causes refusal.
 */
#include "pkg/namingpolicy/policy.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <vector>

#include "base/utf8.hpp"

namespace torvex::namingpolicy {

// The extern declarations in the header give these const objects external linkage; without them
// each would be private to this file.
const base::Error ErrEmpty = base::Error::New("filename is empty");
const base::Error ErrPath =
    base::Error::New("filename contains a path separator or parent sequence");
const base::Error ErrNoExtension = base::Error::New("filename has no extension");
const base::Error ErrEmptyBase = base::Error::New("filename has an empty basename");
const base::Error ErrEmptyExt = base::Error::New("filename has an empty extension");
const base::Error ErrInvalidExt = base::Error::New("filename extension is not a safe token");
const base::Error ErrEmptyAfter = base::Error::New("basename is empty after normalization");

namespace {

// The two length limits count bytes of the raw input. The segment limit includes the file name, so
// at most 31 folders fit.
constexpr std::size_t kMaxRelativePath = 4096;
constexpr std::size_t kMaxSegments = 32;
constexpr std::size_t kMaxSegment = 512;

struct Patterns {
  RE2 extension{"^[a-z0-9]{1,12}$"};
  RE2 white_space_run{"\\s+"};
  RE2 unsafe_run{"[^A-Za-z0-9_-]+"};
  RE2 hyphen_run{"-+"};
};

const Patterns& patterns() {
  // Compiled once, on the first call, and shared afterwards; initialisation of a local static is
  // thread-safe, and so is matching with a const RE2.
  static const Patterns kPatterns;
  return kPatterns;
}

// Polish letters to their base letters; every other character is kept.
struct Transliteration {
  char32_t from;
  char32_t to;
};

// clang-format off
constexpr std::array<Transliteration, 18> kTransliterations = {{
    {U'ą', U'a'}, {U'Ą', U'A'}, {U'ć', U'c'}, {U'Ć', U'C'}, {U'ę', U'e'}, {U'Ę', U'E'},
    {U'ł', U'l'}, {U'Ł', U'L'}, {U'ń', U'n'}, {U'Ń', U'N'}, {U'ó', U'o'}, {U'Ó', U'O'},
    {U'ś', U's'}, {U'Ś', U'S'}, {U'ż', U'z'}, {U'Ż', U'Z'}, {U'ź', U'z'}, {U'Ź', U'Z'},
}};
// clang-format on

char32_t transliterated(char32_t c) {
  for (const Transliteration& t : kTransliterations) {
    if (t.from == c) return t.to;
  }
  return c;
}

// Also turns every byte that is not valid UTF-8 into U+FFFD.
std::string transliterate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Rune r = base::DecodeRune(text, pos);
    base::AppendRune(out, transliterated(r.code));
    pos += r.size;
  }
  return out;
}

bool is_space(const base::Utf8Rune& r) { return r.valid && u_isUWhiteSpace(r.code); }

// One forward pass: begin is fixed at the first non-blank and end moves past each later one, so "
// ab " gives 2 and 4. An invalid byte is not blank, so trimming stops at it. The result points
// into the caller's text.
std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Rune r = base::DecodeRune(text, pos);
    if (!is_space(r)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + r.size;
    }
    pos += r.size;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::string lower(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Rune r = base::DecodeRune(text, pos);
    base::AppendRune(
        out, r.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.code))) : r.code);
    pos += r.size;
  }
  return out;
}

bool is_control_or_format(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

// Both views point into the name given to split, which must outlive them.
struct Parts {
  std::string_view base;
  std::string_view ext;
};

base::Result<Parts> split(std::string_view name) {
  if (trim_space(name).empty()) return base::Fail(ErrEmpty);
  // Runs ahead of the dot rules, which would accept "report..pdf" as base "report." and extension
  // "pdf".
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos || name == ".") {
    return base::Fail(ErrPath);
  }
  std::string_view trimmed = trim_space(name);
  std::size_t dot = trimmed.rfind('.');
  if (dot == std::string_view::npos) return base::Fail(ErrNoExtension);
  if (dot == 0) return base::Fail(ErrEmptyBase);
  if (dot == trimmed.size() - 1) return base::Fail(ErrEmptyExt);
  return Parts{trimmed.substr(0, dot), trimmed.substr(dot + 1)};
}

base::Result<std::string> normalizeExt(std::string_view ext) {
  // The temporary from transliterate lives until the end of this statement, so the view that
  // trim_space returns into it is still valid when lower copies it.
  std::string out = lower(trim_space(transliterate(ext)));
  if (!RE2::FullMatch(out, patterns().extension)) return base::Fail(ErrInvalidExt);
  return out;
}

// For the base of a name and for every folder of a path.
base::Result<std::string> normalizeBase(std::string_view text) {
  std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return base::Fail(ErrEmptyBase);
  std::string out = transliterate(trimmed);
  for (char& c : out) {
    if (c == '.') c = '-';
  }
  const Patterns& p = patterns();
  RE2::GlobalReplace(&out, p.white_space_run, "-");
  RE2::GlobalReplace(&out, p.unsafe_run, "-");
  RE2::GlobalReplace(&out, p.hyphen_run, "-");
  // Hyphens at the ends are cut off last; if nothing else is left, as with "###", the name would
  // be empty and is refused.
  std::size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return base::Fail(ErrEmptyAfter);
  std::size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

bool path_characters_safe(std::string_view path) {
  for (std::size_t pos = 0; pos < path.size();) {
    base::Utf8Rune r = base::DecodeRune(path, pos);
    if (is_control_or_format(r.code)) return false;
    pos += r.size;
  }
  return true;
}

// Text with n slashes gives n + 1 segments, empty ones included, so the list is never empty and
// the caller may use back(). "a//b" gives "a", "" and "b".
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

base::Result<std::string> TargetName(std::string_view name) {
  base::Result<Parts> parts = split(name);
  if (!parts) return base::Fail(parts.error());
  base::Result<std::string> safe_base = normalizeBase(parts->base);
  if (!safe_base) return safe_base;
  base::Result<std::string> safe_ext = normalizeExt(parts->ext);
  if (!safe_ext) return safe_ext;
  return *safe_base + "." + *safe_ext;
}

base::Result<std::string> TargetPath(std::string_view name, std::string_view relative_path) {
  base::Result<std::string> safe_name = TargetName(name);
  // Here safe_name is either the name's own error, which wins over path errors, or the full answer
  // when there are no folders.
  if (!safe_name || relative_path.empty()) return safe_name;

  if (!base::ValidUtf8(relative_path) || relative_path.size() > kMaxRelativePath ||
      relative_path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return base::Fail(ErrPath);
  }
  if (!path_characters_safe(relative_path)) return base::Fail(ErrPath);

  std::vector<std::string_view> segments = split_segments(relative_path);
  if (segments.size() > kMaxSegments) return base::Fail(ErrPath);
  // Compared with the name as uploaded, not with its safe form, so a path for " x.txt" must end in
  // " x.txt". This also refuses a trailing slash.
  if (segments.back() != name) return base::Fail(ErrPath);

  std::string out;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    std::string_view folder = segments[i];
    // The empty test must come first, because front() needs a character; it also catches a leading
    // slash, whose first segment is empty. Folders are judged raw, before normalizeBase would turn
    // ".git" into "git".
    if (folder.empty() || folder.size() > kMaxSegment ||
        folder.find("..") != std::string_view::npos || folder.front() == '.') {
      return base::Fail(ErrPath);
    }
    base::Result<std::string> safe_folder = normalizeBase(folder);
    if (!safe_folder) return safe_folder;
    out += *safe_folder;
    out += '/';
  }
  out += *safe_name;
  return out;
}

}  // namespace torvex::namingpolicy
