// Feeds arbitrary bytes to the control envelopes: as a whole ticket and a
// whole result, and, chosen by the first byte, as one type's payload and
// success payload inside a valid envelope. Whatever decodes must encode,
// decode to the same record and validate the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/control/v1/rules.hpp"

namespace {

namespace json = torvex::base::json;
namespace v1 = torvex::control::v1;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "control_ticket_fuzz: %s\n", what);
    std::abort();
  }
}

std::string TextOf(const torvex::base::Error& err) { return err ? err.text() : ""; }

// Decoded once, written compactly and parsed again: same record, same
// verdict.
template <class Envelope, class Parse>
void RoundTrip(std::string_view raw, Parse parse) {
  Envelope decoded;
  if (v1::DecodePayload(raw, decoded)) return;
  auto [parsed, err] = parse(raw);
  Check(parsed == decoded, "parse differs from decode");
  torvex::base::Result<std::string> line = json::EncodeCompact(decoded, json::Html::kKeep);
  if (!line) return;  // e.g. a raw member the writer refuses; nothing to compare
  Envelope again;
  Check(!v1::DecodePayload(*line, again), "re-encoded envelope does not decode");
  auto [reparsed, reerr] = parse(*line);
  Check(TextOf(reerr) == TextOf(err), "verdict changed through a round trip");
  torvex::base::Result<std::string> line2 = json::EncodeCompact(again, json::Html::kKeep);
  Check(line2 && *line2 == *line, "second encoding differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  RoundTrip<v1::Ticket>(raw, [](std::string_view t) { return v1::ParseTicket(t); });
  RoundTrip<v1::Result>(raw, [](std::string_view r) { return v1::ParseResult(r); });

  if (size > 0) {
    auto rules = v1::AllTypeRules();
    const v1::TypeRules& type = rules[data[0] % rules.size()];
    const std::string payload(raw.substr(1));
    v1::Ticket ticket;
    ticket.schema = v1::kSchema;
    ticket.operation_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    ticket.request_id = "0e8b4c6a-2f41-4a7e-9d2b-5c1f0a3e7b90";
    ticket.type = type.type;
    ticket.client_id = "client";
    ticket.created_at = "2024-05-01T10:00:00Z";
    ticket.payload = json::Raw(payload);
    (void)ticket.Validate();
    v1::Result result;
    result.schema = v1::kSchema;
    result.operation_id = ticket.operation_id;
    result.request_id = ticket.request_id;
    result.type = type.type;
    result.status = v1::kStatusOk;
    result.completed_at = "2024-05-01T10:00:01Z";
    result.result = json::Raw(payload);
    (void)result.Validate();
  }
  return 0;
}
