/*
 * Reads an INI-like file into a flat map and holds it against a release's configuration contract.
 * Keys from the file and keys from the contract both pass through norm, so letter case and
 * surrounding blanks never decide a match. checkConfigContract does not fail itself: what it
 * finds, an unreadable file included, comes back as a list of issues.
 */
#include "internal/serverinstall/updater/config_contract.hpp"

#include <fstream>

#include "base/strings.hpp"

namespace torvex::serverinstall::updater {

std::string norm(std::string_view key) { return base::ToLower(base::TrimSpace(key)); }

base::Result<ConfigKeys> parseConfigKeys(std::istream& in) {
  ConfigKeys keys;
  std::string section;
  std::string buf(kMaxConfigLine, '\0');
  for (;;) {
    // getline stores at most one character less than the buffer's size, drops the line feed, and
    // sets failbit when the buffer fills before the line ends.
    in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return base::Fail(base::Error::New("config read failed"));
    if (in.fail()) {
      // Nothing read at the end of input is the normal finish after a final line feed. A blank
      // line differs, as its line feed makes gcount 1.
      if (got == 0 && in.eof()) break;
      // A full buffer without the line's end.
      return base::Fail(base::Error::New("config line too long"));
    }
    // gcount counts the line feed, when there was one.
    const std::size_t stored = in.eof() ? got : got - 1;
    // The view points into buf, which the next getline overwrites, so whatever is kept below is
    // copied into a string.
    const std::string_view line = base::TrimSpace(std::string_view(buf.data(), stored));
    if (!line.empty() && line.front() != '#') {
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        // "[]" sets an empty section, after which keys without a dot stay bare.
        section = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
      } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
        std::string key(base::TrimSpace(line.substr(0, eq)));
        // Under "[other]", "url" becomes "other.url", while "repo.url" already names its section
        // and stays as it is.
        if (key.find('.') == std::string::npos && !section.empty()) key = section + "." + key;
        // Only the first "=" separates, so "a=2=3" gives the value "2=3".
        keys[norm(key)] = std::string(base::TrimSpace(line.substr(eq + 1)));
      }
    }
    if (in.eof()) break;
  }
  if (in.bad()) return base::Fail(base::Error::New("config read failed"));
  return keys;
}

base::Result<ConfigKeys> readConfigKeys(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return base::Fail(base::Errorf("open {}: cannot be read", path));
  return parseConfigKeys(in);
}

std::vector<ConfigIssue> checkConfigContract(const manifest::ConfigContract& contract) {
  const std::string path(base::TrimSpace(contract.path));
  std::vector<ConfigIssue> issues;
  auto add = [&](std::string_view severity, const std::string& key, std::string message) {
    issues.push_back(ConfigIssue{std::string(severity), contract.name, path, key, std::move(message)});
  };
  base::Result<ConfigKeys> keys = readConfigKeys(path);
  // A failed open, a failed read and an overlong line all end in this one finding, because without
  // the key set no other check means anything.
  if (!keys) {
    add("FAIL", "", "config file not readable");
    return issues;
  }
  // The lookup is normalised, but findings show the key as the contract spells it.
  auto present = [&](const std::string& key) { return keys->contains(norm(key)); };
  for (const std::string& key : contract.required_keys) {
    if (!present(key)) add("FAIL", key, "missing required key " + key);
  }
  for (const std::string& key : contract.recommended_keys) {
    if (!present(key)) add("WARN", key, "missing recommended key " + key);
  }
  for (const auto* list : {&contract.deprecated_keys, &contract.removed_keys}) {
    for (const std::string& key : *list) {
      if (present(key)) add("WARN", key, "deprecated key present " + key);
    }
  }
  for (const manifest::DefaultChange& change : contract.default_changed) {
    // Without an old value there is nothing to recognise an untouched default by.
    if (change.old.empty()) continue;
    auto it = keys->find(norm(change.key));
    // Values are compared exactly. A missing key, or a value other than the old default, gives no
    // warning.
    if (it == keys->end() || it->second != change.old) continue;
    add("WARN", change.key,
        "default changed for " + change.key + " from " + change.old + " to " + change.new_);
  }
  return issues;
}

}  // namespace torvex::serverinstall::updater
