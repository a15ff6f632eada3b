/*
 * Turns the captured output of svn and svnlook into numbers, kinds and entry lists, keeping no
 * results between calls. Plain-text replies are trimmed or searched and end in ParseDecimal; XML
 * replies go through Load first and are then walked node by node. In a listing or a log the first
 * number that does not parse ends the call with an error, so a caller gets the whole list or none
 * of it. A missing node or attribute reads as empty text, which a number refuses and a kind takes
 * for a file.
 */
#include "internal/mobileworker/svn_replies.hpp"

#include <re2/re2.h>

#include <charconv>
#include <pugixml.hpp>

#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::mobileworker {

// The header's extern declaration gives this const external linkage, so callers can compare
// against this one object with is() instead of matching its text.
const base::Error errCommitReceiptMissing =
    base::Error::New("svn commit receipt missing; operation requires recovery");

namespace {

// A whole text as a decimal int64 (an optional sign, digits, nothing else).
bool ParseDecimal(std::string_view text, std::int64_t& out) {
  // from_chars reads a leading minus but refuses a plus, so one plus is dropped first: "+7" is
  // read as "7".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // ptr stops at the first unread character, so "12a" fails here although out already holds 12;
  // callers must not use out after false. A value beyond int64 fails through ec.
  return ec == std::errc() && ptr == end;
}

base::Error Unexpected(std::string_view what, std::string_view out) {
  return base::Errorf("{}: unexpected output {}", what, base::quote(out));
}

// The document, or why it is not one: pugixml accepts an empty text, the
// tools never print one.
base::Error Load(pugi::xml_document& doc, std::string_view xml, std::string_view what) {
  // load_buffer parses a copy of the bytes, so doc does not depend on xml afterwards.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  base::Error cause;
  if (!parsed) {
    cause = base::Errorf("{} at offset {}", parsed.description(), parsed.offset);
  } else if (!doc.document_element()) {
    cause = base::Error::New("no document element");
  }
  if (!cause) return {};
  return base::Error::Wrapping(cause, "parse svn " + std::string(what) + " xml: " + cause.text());
}

base::Error BadNumber(std::string_view what, std::string_view field, std::string_view value) {
  return base::Errorf("parse svn {} xml: invalid {} {}", what, field, base::quote(value));
}

}  // namespace

base::Result<std::int64_t> parseYoungest(std::string_view out) {
  const std::string_view text = base::TrimSpace(out);
  std::int64_t rev = 0;
  if (!ParseDecimal(text, rev)) return base::Fail(Unexpected("svnlook youngest", text));
  return rev;
}

base::Result<std::int64_t> parseFileSize(std::string_view out) {
  const std::string_view text = base::TrimSpace(out);
  std::int64_t size = 0;
  // ParseDecimal takes a sign, so "-1" parses and is turned away only by this range check.
  if (!ParseDecimal(text, size) || size < 0)
    return base::Fail(Unexpected("svnlook filesize", text));
  return size;
}

base::Result<std::int64_t> firstRevisionNumber(std::string_view out) {
  static const RE2 revLine("([0-9]+)");
  std::string digits;
  std::int64_t rev = 0;
  // Only the leftmost run is tried: "r 12 of 13" gives 12, and a run too large for int64 is an
  // error, not a reason to look further.
  if (!RE2::PartialMatch(out, revLine, &digits) || !ParseDecimal(digits, rev)) {
    return base::Fail(Unexpected("svnlook youngest", out));
  }
  return rev;
}

base::Result<std::string> parseInfoKind(std::string_view xml) {
  pugi::xml_document doc;
  if (base::Error err = Load(doc, xml, "info")) return base::Fail(err);
  const pugi::xml_node entry = doc.document_element().child("entry");
  // The comparison is exact, so "Dir", an empty kind and a missing entry all come out as "file".
  return std::string(std::string_view(entry.attribute("kind").value()) == "dir" ? "directory"
                                                                                : "file");
}

base::Result<std::vector<mobile::v1::ManifestEntry>> parseListEntries(std::string_view xml,
                                                                      std::string_view dir) {
  pugi::xml_document doc;
  if (base::Error err = Load(doc, xml, "list")) return base::Fail(err);
  std::vector<mobile::v1::ManifestEntry> entries;
  for (const pugi::xml_node list : doc.document_element().children("list")) {
    for (const pugi::xml_node node : list.children("entry")) {
      const std::string name = node.child("name").text().get();
      // Skipped before the revision is looked at, so such an entry cannot fail the listing.
      if (name.empty() || name == "." || name == "..") continue;
      mobile::v1::ManifestEntry entry;
      // With dir "d" the name "a b" becomes "d/a b"; an empty dir must add no slash, or the path
      // would start with one.
      entry.path = dir.empty() ? name : std::string(dir) + "/" + name;
      entry.kind = std::string_view(node.attribute("kind").value()) == "dir" ? "directory" : "file";
      const std::string_view revision = node.child("commit").attribute("revision").value();
      if (!ParseDecimal(revision, entry.last_changed_revision)) {
        return base::Fail(BadNumber("list", "revision", revision));
      }
      // An entry without a size element, as directories have none, keeps the field's default; a
      // size that is present must parse.
      if (const pugi::xml_node size = node.child("size")) {
        const std::string_view text = size.text().get();
        if (!ParseDecimal(text, entry.size)) return base::Fail(BadNumber("list", "size", text));
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

base::Result<std::vector<svnLogEntry>> parseLogEntries(std::string_view xml) {
  pugi::xml_document doc;
  if (base::Error err = Load(doc, xml, "log")) return base::Fail(err);
  std::vector<svnLogEntry> entries;
  for (const pugi::xml_node node : doc.document_element().children("logentry")) {
    svnLogEntry entry;
    const std::string_view revision = node.attribute("revision").value();
    if (!ParseDecimal(revision, entry.Revision)) {
      return base::Fail(BadNumber("log", "revision", revision));
    }
    entry.Message = node.child("msg").text().get();
    entries.push_back(std::move(entry));
  }
  return entries;
}

base::Result<std::int64_t> findRequestInLog(std::string_view xml, std::string_view request_id) {
  pugi::xml_document doc;
  if (base::Error err = Load(doc, xml, "log")) return base::Fail(err);
  // Every entry's revision is read, so that a log the log reader refuses
  // never answers a search.
  std::int64_t found = 0;
  for (const pugi::xml_node node : doc.document_element().children("logentry")) {
    const std::string_view revision = node.attribute("revision").value();
    std::int64_t rev = 0;
    if (!ParseDecimal(revision, rev)) return base::Fail(BadNumber("log", "revision", revision));
    // found doubles as the flag: after a match, later entries only have their revision checked, so
    // the earliest match in document order stands.
    if (found != 0) continue;
    for (const pugi::xml_node prop : node.child("revprops").children("property")) {
      if (std::string_view(prop.attribute("name").value()) == "torvex:request-id" &&
          request_id == prop.text().get()) {
        found = rev;
        break;
      }
    }
  }
  return found;
}

base::Result<std::int64_t> parseCommitReceipt(std::string_view out) {
  constexpr std::string_view kReceipt = "Committed revision ";
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    // Without a newline end is npos and substr takes the whole rest, so an unterminated last line
    // is still read.
    std::string_view line = out.substr(0, end);
    if (line.starts_with(kReceipt)) {
      line.remove_prefix(kReceipt.size());
      std::size_t digits = 0;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      std::int64_t rev = 0;
      // For "17." digits is 2 and line[2] is the dot. A "3" with no dot, or a "." with no digits,
      // falls through to the next line.
      if (digits > 0 && digits < line.size() && line[digits] == '.' &&
          ParseDecimal(line.substr(0, digits), rev)) {
        return rev;
      }
    }
    // npos + 1 wraps to 0, so going on would remove nothing and loop forever.
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return base::Fail(errCommitReceiptMissing);
}

}  // namespace torvex::mobileworker
