/*
 * Converts the XML of a Subversion log into Revision values in a single pass over the parsed
 * document. ParseLog loads the text, checks the document element, then walks entries and their
 * paths, sending revision numbers through parse_int. The first error ends the walk and discards
 * the revisions collected so far.
 */
#include "pkg/pathownership/log.hpp"

#include "base/quote.hpp"

#include <charconv>
#include <cstring>
#include <pugixml.hpp>

namespace torvex::pathownership {
namespace {

const base::Error ErrNotLog = base::Error::New("svn log XML has no log document element");

// Takes the whole text or refuses it: "1 " stops after the digit, so end falls short of text + n.
// An empty text and a value beyond 64 bits are refused too, while a minus sign is accepted.
base::Result<std::int64_t> parse_int(const char* text, std::string_view what) {
  const std::size_t n = std::strlen(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text, text + n, v);
  if (n == 0 || ec != std::errc() || end != text + n) {
    return tl::unexpected(base::Errorf("svn log {} is not an integer: {}", what, base::quote(text)));
  }
  return v;
}

}  // namespace

base::Result<std::vector<Revision>> ParseLog(std::string_view raw) {
  pugi::xml_document doc;
  // Entities beyond the predefined ones are never expanded by pugixml, and
  // no DTD is read, so the input cannot reach outside itself.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(raw.data(), raw.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return tl::unexpected(base::Error::New(parsed.description()));
  const pugi::xml_node log = doc.document_element();
  if (std::strcmp(log.name(), "log") != 0) return tl::unexpected(ErrNotLog);

  std::vector<Revision> out;
  for (const pugi::xml_node entry : log.children("logentry")) {
    Revision rev;
    // pugixml gives "" for a missing attribute, so an entry without a revision is refused by
    // parse_int.
    base::Result<std::int64_t> number = parse_int(entry.attribute("revision").value(), "revision");
    if (!number) return tl::unexpected(number.error());
    rev.Number = *number;
    // A missing author element likewise reads as an empty string, which is no error.
    rev.Author = entry.child("author").text().get();
    for (const pugi::xml_node path : entry.child("paths").children("path")) {
      Change c;
      c.Path = path.text().get();
      c.Action = path.attribute("action").value();
      c.Kind = path.attribute("kind").value();
      c.CopyFrom = path.attribute("copyfrom-path").value();
      // Tested for presence first, because a plain change has no such attribute and parse_int
      // would refuse the empty text; CopyRevision then stays 0.
      if (const pugi::xml_attribute from = path.attribute("copyfrom-rev")) {
        base::Result<std::int64_t> r = parse_int(from.value(), "copyfrom-rev");
        if (!r) return tl::unexpected(r.error());
        c.CopyRevision = *r;
      }
      rev.Changes.push_back(std::move(c));
    }
    out.push_back(std::move(rev));
  }
  return out;
}

}  // namespace torvex::pathownership
