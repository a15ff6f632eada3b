/*
 * Tests the demo expiry check, the realm removal check and the chain that joins them, with
 * in-memory readers in place of stored state. An admission shares its reader with the test through
 * a shared pointer, so a field changed between two calls takes effect at the next Admit.
 */
#include "internal/servertool/demo_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/servertool/realm_removal_admission.hpp"

namespace torvex::servertool {
namespace {

namespace v1 = control::v1;

constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Answers with its fields whatever realm is asked for; by default the realm is found and the
// lookup succeeds.
struct Activations final : realmActivationReader {
  std::tuple<base::Time, bool, base::Error> RealmActivatedAt(std::string_view) const override {
    return {at, found, err};
  }
  base::Time at;
  bool found = true;
  base::Error err;
};

struct Fences final : realmRemovalFenceReader {
  std::tuple<RealmRemovalFence, bool, base::Error> RealmRemovalFenceForRealm(
      std::string_view) const override {
    return {RealmRemovalFence{operation}, found, {}};
  }
  std::string operation;
  bool found = true;
};

repoworker::Session RealmSession() {
  repoworker::Session s;
  s.ClientID = "c";
  s.RealmID = kRealm;
  return s;
}

v1::Ticket TicketOf(std::string type, std::string operation = "op-1") {
  v1::Ticket t;
  t.type = std::move(type);
  t.operation_id = std::move(operation);
  return t;
}

TEST(DemoRealmAdmission, ExpiresAtTheExactEndOfItsLife) {
  const base::Time now = base::Time::FromUnix(1767225600);
  auto activations = std::make_shared<Activations>();
  demoRealmAdmission admission;
  admission.Policy.Enabled = true;
  admission.Policy.RealmTTL = std::chrono::hours(1);
  admission.Activations = activations;
  admission.Now = [&] { return now; };

  // Activated 3600 seconds before now with a life of 3600 seconds: the end instant itself already
  // counts as expired.
  activations->at = now.add(-std::chrono::hours(1));
  EXPECT_TRUE(admission.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")).is(errDemoRealmExpired));
  // At 59 minutes one minute of life is left, so the realm is admitted.
  activations->at = now.add(-std::chrono::minutes(59));
  EXPECT_FALSE(admission.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")));
  activations->found = false;
  EXPECT_FALSE(admission.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")));

  // The missing reader refuses only while the policy is on. Once it is turned off below, Admit
  // returns before it looks at the reader.
  admission.Activations = nullptr;
  EXPECT_TRUE(
      admission.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")).is(ErrDemoAdmissionUnavailable));
  admission.Policy.Enabled = false;
  EXPECT_FALSE(admission.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")));
}

TEST(RealmRemovalAdmission, OnlyTheRemovalItselfAndLabelLookupsPass) {
  auto fences = std::make_shared<Fences>();
  fences->operation = "op-remove";
  realmRemovalAdmission admission;
  admission.Fences = fences;
  EXPECT_FALSE(admission.Admit(RealmSession(), TicketOf("REALM_REMOVE_CONFIRM", "op-remove")));
  // The ticket carries the default "op-1", which is not the fence's "op-remove", so this one
  // passes by its type alone.
  EXPECT_FALSE(admission.Admit(RealmSession(), TicketOf("RESOLVE_OWNER_LABELS")));
  // The right type is not enough: the operation must also be the one the fence names.
  EXPECT_TRUE(admission.Admit(RealmSession(), TicketOf("REALM_REMOVE_CONFIRM", "op-other"))
                  .is(ErrRealmBeingRemoved));
  EXPECT_TRUE(admission.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")).is(ErrRealmBeingRemoved));
  fences->found = false;
  EXPECT_FALSE(admission.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")));

  // The chain stops at the first refusal.
  admissionChain chain;
  // This member has no fence reader and refuses, so its error comes back and not one from the demo
  // check behind it.
  auto missing = std::make_shared<realmRemovalAdmission>();
  chain.Members = {missing, std::make_shared<demoRealmAdmission>()};
  EXPECT_TRUE(chain.Admit(RealmSession(), TicketOf("GET_GUI_BLOB"))
                  .is(ErrRealmRemovalAdmissionUnavailable));
  EXPECT_FALSE(admissionChain{}.Admit(RealmSession(), TicketOf("GET_GUI_BLOB")));
}

}  // namespace
}  // namespace torvex::servertool
