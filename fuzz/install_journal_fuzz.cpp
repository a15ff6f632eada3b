// Feeds arbitrary documents to the installer's state and transaction
// journal readers, through the state directory as the installer reads it.
// Input: a leading byte picks state.json (even) or transaction.json (odd);
// the rest is the file. What loads must save and load back the same; every
// recorded mode a restore would accept prints back to itself; the checks a
// restore runs first never fail on a record without a copy by crashing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_dir.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/installed_file.hpp"
#include "internal/serverinstall/updater/recovery.hpp"
#include "internal/serverinstall/updater/unveil.hpp"

namespace {

namespace si = torvex::serverinstall;
namespace json = torvex::base::json;
using torvex::fuzz::check;

const std::string& Dir() { return torvex::fuzz::scratchDir("install-journal-fuzz-", "/dev/shm"); }

void Entries(const std::vector<si::state::HistoryEntry>& entries) {
  for (const si::state::HistoryEntry& e : entries) {
    (void)si::updater::rollbackUnveils(e);
    for (const si::state::BackupFile& b : e.files) {
      auto mode = si::updater::recordedBackupMode(b);
      if (!mode) continue;
      auto again = si::updater::parseMode(si::updater::formatMode(*mode), "file");
      check(again && *again == *mode, "a recorded mode does not print back to itself");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool journal = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& dir = Dir();
  const std::string name = journal ? "transaction.json" : "state.json";
  {
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  ::chmod((dir + "/" + name).c_str(), 0600);
  if (journal) {
    auto t = si::state::LoadTransaction(dir);
    ::unlink((dir + "/transaction.json").c_str());
    if (!t || !*t) return 0;
    check((*t)->Valid(), "an invalid journal loaded");
    Entries({(*t)->entry});
    check(!si::state::SaveTransaction(dir, **t), "a loaded journal does not save");
    auto back = si::state::LoadTransaction(dir);
    check(back && *back && json::EncodeIndented(**back) == json::EncodeIndented(**t),
          "a saved journal does not load back the same");
    ::unlink((dir + "/transaction.json").c_str());
  } else {
    auto st = si::state::Load(dir);
    ::unlink((dir + "/state.json").c_str());
    if (!st) return 0;
    Entries(st->history);
    (void)st->CheckFreshness(st->highest_sequence, st->security_epoch, st->installed_release);
    check(!si::state::Save(dir, *st), "a loaded state does not save");
    auto back = si::state::Load(dir);
    check(back && json::EncodeIndented(*back) == json::EncodeIndented(*st),
          "a saved state does not load back the same");
    ::unlink((dir + "/state.json").c_str());
  }
  return 0;
}
