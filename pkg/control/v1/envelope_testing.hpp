// Test helpers: envelopes around a payload, and a runner for tables of
// payload and success payload cases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::testing {

inline constexpr char kOperationId[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
inline constexpr char kRequestId[] = "0e8b4c6a-2f41-4a7e-9d2b-5c1f0a3e7b90";

inline Ticket TicketWith(std::string_view type, std::string payload) {
  Ticket t;
  t.schema = kSchema;
  t.operation_id = kOperationId;
  t.request_id = kRequestId;
  t.type = type;
  t.client_id = "client-1";
  t.created_at = "2024-05-01T10:00:00Z";
  t.payload = base::json::Raw(std::move(payload));
  return t;
}

inline Result OkResultWith(std::string_view type, std::string payload) {
  Result r;
  r.schema = kSchema;
  r.operation_id = kOperationId;
  r.request_id = kRequestId;
  r.type = type;
  r.status = kStatusOk;
  r.completed_at = "2024-05-01T10:00:01Z";
  r.result = base::json::Raw(std::move(payload));
  return r;
}

// One row of a family table: a payload (or success payload) of `type` and
// the message its check gives, "" when it passes.
struct RuleCase {
  std::string type;
  std::string json;
  std::string want;
};

inline std::string TextOf(const base::Error& err) { return err ? err.text() : ""; }

inline void ExpectPayloadCases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    EXPECT_EQ(TextOf(TicketWith(c.type, c.json).Validate()), c.want) << c.type << " " << c.json;
  }
}

inline void ExpectResultCases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    EXPECT_EQ(TextOf(OkResultWith(c.type, c.json).Validate()), c.want) << c.type << " " << c.json;
  }
}

}  // namespace torvex::control::v1::testing
