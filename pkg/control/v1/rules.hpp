// The dispatch table of ticket types: how each type's payload and success
// payload are checked. Adding a family is one span and one line in
// rules.cpp.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1 {

// How one ticket type's payload and success payload are checked. Each check
// decodes the raw JSON strictly (DecodePayload) into its record and applies
// the record's rules. The check itself wraps a decoding failure, as
// "<TYPE> payload: %w" or "<TYPE> result: %w" unless its family words it
// otherwise (some add no prefix at all), so the table passes every failure
// on unchanged.
//
// The checks get the whole envelope, which has passed its own checks,
// because a few rules compare the payload with it (a cancellation with the
// ticket's client and operation, a recovery manifest with the result's
// operation). The raw JSON is `ticket.payload.text` / `result.result.text`.
struct TypeRules {
  std::string_view type;
  base::Error (*check_payload)(const Ticket& ticket);
  base::Error (*check_result)(const Result& result);
};

// One span per family; the dispatch table is their concatenation.
std::span<const TypeRules> RepositoryTicketRules();     // repositories, storage, clients, GUI blobs
std::span<const TypeRules> RealmTicketRules();          // grants, settings, alias, removal
std::span<const TypeRules> PublicShareTicketRules();    // public shares
std::span<const TypeRules> UploadChannelTicketRules();  // upload channels, quarantine, shelf
std::span<const TypeRules> LockReleaseTicketRules();    // lock release and edit passports

// Every family's rules, in the order of the families above.
std::span<const TypeRules> AllTypeRules();

// The rules of `type`, or nullptr when it is none of the known types.
const TypeRules* FindTypeRules(std::string_view type);

// DecodePayload with the family's prefix: a failure becomes
// "<prefix>: <reader's error>", still wrapping it; an empty prefix returns
// the failure unchanged.
template <class T>
base::Error DecodeWithPrefix(std::string_view prefix, std::string_view raw, T& out) {
  base::Error err = DecodePayload(raw, out);
  if (!err || prefix.empty()) return err;
  return base::Wrapf(err, "{}: {}", prefix);
}

}  // namespace torvex::control::v1
