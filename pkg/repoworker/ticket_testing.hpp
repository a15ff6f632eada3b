// Control tickets of one test client, for the worker's handler tests.
#pragma once

#include <string>

#include "pkg/control/v1/messages.hpp"

namespace torvex::repoworker::testing {

inline constexpr const char* kTicketClient = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kTicketOperation = "99999999-2222-4333-8444-555555555555";
inline constexpr const char* kTicketRequest = "88888888-2222-4333-8444-555555555555";

// A ticket of kTicketClient with `payload` (JSON text).
inline control::v1::Ticket MakeTicket(const std::string& type, const std::string& payload,
                                      const std::string& request = kTicketRequest,
                                      const std::string& operation = kTicketOperation) {
  control::v1::Ticket t;
  t.schema = "torvex.control/v1";
  t.operation_id = operation;
  t.request_id = request;
  t.type = type;
  t.client_id = kTicketClient;
  t.created_at = "2026-01-01T00:00:00Z";
  t.payload.text = payload;
  return t;
}

}  // namespace torvex::repoworker::testing
