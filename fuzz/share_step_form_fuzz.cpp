// The forms of the share access steps. The input is three lines: the
// Content-Type, the address's query, then the body. A form read from a
// request is never longer than the limit, an URL-encoded one encodes and
// parses back to itself, and any other kind posts nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "public-shares/web/step_form.hpp"

namespace {

namespace web = torvex::publicshares::web;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "share_step_form_fuzz: %s\n", what);
    std::abort();
  }
}

std::string_view Line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view content_type = Line(rest);
  const std::string_view query = Line(rest);
  const std::string_view body = rest;

  const auto parsed = web::parseStepForm(content_type, body, query);

  torvex::base::HTTPRequest r;
  r.method = "POST";
  r.raw_query = std::string(query);
  r.header.Set("Content-Type", std::string(content_type));
  auto left = std::make_shared<std::string>(body);
  r.body = [left](char* buf, std::size_t n) -> torvex::base::Result<std::size_t> {
    const std::size_t k = std::min(n, left->size());
    left->copy(buf, k);
    left->erase(0, k);
    return k;
  };
  const auto read = web::readStepForm(r);
  if (body.size() > web::kMaxStepForm) {
    Check(!read, "a form over the limit was read");
  } else {
    Check(read.has_value() == parsed.has_value(), "reading and parsing disagree");
    if (read) Check(*read == *parsed, "reading and parsing give other fields");
  }

  const web::FormValues query_values = web::queryValues(r);
  const std::string invitation = web::invitationOf(query_values);
  const std::string invite = web::firstValue(query_values, "invite");
  Check(invitation == (invite.empty() ? web::firstValue(query_values, "token") : invite),
        "invitation from the wrong field");

  if (!parsed) return 0;
  if (parsed->empty()) return 0;
  const std::string again = torvex::base::EncodeQuery(*parsed);
  const auto reparsed = web::parseStepForm("application/x-www-form-urlencoded", again, "");
  Check(reparsed.has_value(), "encoded fields do not parse");
  Check(*reparsed == *parsed, "encoded fields parse to others");
  return 0;
}
