/*
 * Joins the five families' rule spans into one table and finds a ticket type in it by linear scan.
 */
#include "pkg/control/v1/rules.hpp"

#include <vector>

namespace torvex::control::v1 {
namespace {

// Every family's span, in the order of the type vocabulary.
const std::vector<TypeRules>& Table() {
  static const std::vector<TypeRules> table = [] {
    std::vector<TypeRules> all;
    for (std::span<const TypeRules> family :
         {RepositoryTicketRules(), RealmTicketRules(), PublicShareTicketRules(),
          UploadChannelTicketRules(), LockReleaseTicketRules()}) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return table;
}

}  // namespace

std::span<const TypeRules> AllTypeRules() { return Table(); }

const TypeRules* FindTypeRules(std::string_view type) {
  for (const TypeRules& rules : Table()) {
    // Points into the static table, which does not change after the first call builds it, so
    // callers may keep the pointer.
    if (rules.type == type) return &rules;
  }
  return nullptr;
}

}  // namespace torvex::control::v1
