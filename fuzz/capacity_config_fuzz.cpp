// Feeds arbitrary bytes to the capacity settings reader, as the capacity run
// and the serving-state program meet capacity-alerts.json. Settings that
// load hold a bare mailbox, labels that can stand in incident text and
// thresholds that pass their own check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/mailbox.hpp"
#include "internal/servertool/capacity_config.hpp"
#include "pkg/alertchannel/snapshot.hpp"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "capacity_config_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The mailbox parser on its own, with whatever the input holds.
  torvex::base::Result<torvex::base::Mailbox> mailbox = torvex::base::ParseMailbox(bytes);
  if (mailbox) Check(mailbox->address.find('@') != std::string::npos, "mailbox without @");

  torvex::base::Result<torvex::servertool::capacityConfig> config =
      torvex::servertool::decodeCapacityConfig(bytes);
  if (!config) return 0;
  torvex::base::Result<torvex::base::Mailbox> admin =
      torvex::base::ParseMailbox(config->admin_email);
  Check(admin && admin->address == config->admin_email, "admin_email is not a bare mailbox");
  Check(!config->policy.Validate(), "thresholds loaded invalid");
  for (const auto& extra : config->paths) {
    Check(torvex::alertchannel::ValidText(extra.label), "a label cannot stand in incident text");
  }
  return 0;
}
