// The path restriction lists of the installer's actions. They are built at
// fixed points of each action; nothing applies them while the sandbox
// switch is off, as it is on every platform this system runs on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/serverinstall/state/records.hpp"

namespace torvex::serverinstall::updater {

struct unveilSpec {
  // Why; several reasons for one directory are joined with "+".
  std::string Label;
  std::string Path;
  // "r", "rw", "rx" or "rwc".
  std::string Perms;
  // Only on the writer recovery directories of the archive entries.
  bool ExactPath = false;
  friend bool operator==(const unveilSpec&, const unveilSpec&) = default;
};

// Merges entries by directory, in first-seen order.
class unveilBuilder {
 public:
  // "rwc" raises an existing entry's perms (nothing lowers them); a label
  // not yet part of the entry's is appended after "+".
  void add(const std::string& label, const std::string& dir, const std::string& perms);
  [[nodiscard]] std::vector<unveilSpec> list() const;

 private:
  std::vector<std::string> order;
  std::map<std::string, unveilSpec> byDir;
};

// Off: the lists are built, never applied.
bool sandboxEnabled();

// A value beginning with "/" cleaned; any other looked up on PATH.
base::Result<std::string> resolveProgramPath(const std::string& program);

std::vector<unveilSpec> rollbackUnveils(const state::HistoryEntry& entry);

}  // namespace torvex::serverinstall::updater
