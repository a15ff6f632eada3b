// Test support for the ticket family tables: envelopes around a payload,
// fixtures from testdata/, and tables of changes to a valid record.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pkg/control/v1/envelope_testing.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::family_testing {

inline constexpr std::string_view kOperation = "0b3c6c1e-8f0a-4d7e-9a57-2f1f6f0f3a11";
inline constexpr std::string_view kRequest = "6a1f0e2d-3c4b-4a59-8768-796a5b4c3d2e";
inline constexpr std::string_view kClient = "client-7";

inline std::string Fixture(std::string_view name) {
  // ctest names the source tree; __FILE__ may be relative to a compiler
  // cache's base directory and is only the fallback.
  const char* top = std::getenv("TORVEX_SOURCE_DIR");
  const auto dir = top != nullptr ? std::filesystem::path(top) / "pkg/control/v1"
                                  : std::filesystem::path(__FILE__).parent_path();
  const auto path = dir / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T>
std::string Encode(const T& value) {
  base::Result<std::string> text = base::json::EncodeCompact(value);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

template <class T>
T Load(std::string_view name) {
  T out;
  base::Error err = DecodePayload(Fixture(name), out);
  EXPECT_FALSE(err) << name << ": " << err.text();
  return out;
}

// A fixture's text in the compact form, members in the order written.
inline std::string Compact(std::string_view json) {
  base::json::Value value;
  EXPECT_FALSE(base::json::Decode(json, value));
  return Encode(value);
}

using testing::TextOf;

// The family tables use envelopes of their own client and operation, which
// their fixtures name.
inline Ticket TicketOf(std::string_view type, std::string payload) {
  Ticket t = testing::TicketWith(type, std::move(payload));
  t.operation_id = kOperation;
  t.request_id = kRequest;
  t.client_id = kClient;
  return t;
}

inline Result ResultOf(std::string_view type, std::string payload) {
  Result r = testing::OkResultWith(type, std::move(payload));
  r.operation_id = kOperation;
  r.request_id = kRequest;
  return r;
}

inline std::string PayloadError(std::string_view type, std::string payload) {
  return TextOf(TicketOf(type, std::move(payload)).Validate());
}

inline std::string ResultError(std::string_view type, std::string payload) {
  return TextOf(ResultOf(type, std::move(payload)).Validate());
}

// One case of a table: a change to a valid record and the message it must
// give (empty: still valid).
template <class T>
struct Change {
  std::string name;
  std::function<void(T&)> apply;
  std::string want;
};

template <class T>
void ExpectPayloads(std::string_view type, const T& valid, const std::vector<Change<T>>& cases) {
  for (const Change<T>& c : cases) {
    T value = valid;
    c.apply(value);
    EXPECT_EQ(PayloadError(type, Encode(value)), c.want) << type << ": " << c.name;
  }
}

template <class T>
void ExpectResults(std::string_view type, const T& valid, const std::vector<Change<T>>& cases) {
  for (const Change<T>& c : cases) {
    T value = valid;
    c.apply(value);
    EXPECT_EQ(ResultError(type, Encode(value)), c.want) << type << ": " << c.name;
  }
}

// One case given as JSON text.
struct RawCase {
  std::string name;
  std::string_view type;
  std::string json;
  std::string want;
};

// The payload comes back unchanged through NewSuccessResult, the result's
// text and ParseResult.
template <class T>
void ExpectSuccessRoundTrip(std::string_view type, const T& payload) {
  const base::Time now = base::Time::FromUnix(1714557600, 120000000);
  auto [result, err] =
      NewSuccessResult(std::string(kOperation), std::string(kRequest), type, payload, now);
  ASSERT_FALSE(err) << type << ": " << err.text();
  auto [parsed, parse_err] = ParseResult(Encode(result));
  ASSERT_FALSE(parse_err) << type << ": " << parse_err.text();
  T back;
  ASSERT_FALSE(DecodePayload(parsed.result.text, back)) << type;
  EXPECT_EQ(back, payload) << type;
}

// A ticket around `payload` comes back unchanged through its text and
// ParseTicket.
inline void ExpectTicketRoundTrip(std::string_view type, std::string payload) {
  const Ticket ticket = TicketOf(type, std::move(payload));
  auto [parsed, err] = ParseTicket(Encode(ticket));
  EXPECT_FALSE(err) << type << ": " << err.text();
  EXPECT_EQ(parsed, ticket) << type;
}

}  // namespace torvex::control::v1::family_testing
