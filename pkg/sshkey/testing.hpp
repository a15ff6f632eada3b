// Test helpers: keys made by the real ssh-keygen in a private temp dir.
#pragma once

#include <string>
#include <vector>

namespace torvex::sshkey::testing {

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs /usr/bin/<tool> with `args` and a minimal environment.
Run RunTool(const std::string& tool, const std::vector<std::string>& args);

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text, int mode);

// A temp dir removed at destruction, with keys made in it on demand.
class KeyDir {
 public:
  KeyDir();
  ~KeyDir();
  KeyDir(const KeyDir&) = delete;
  KeyDir& operator=(const KeyDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // `ssh-keygen -t <type> -N <passphrase> -C <comment> -f <dir>/<name>`;
  // returns the private key file's path (the public key is "<path>.pub").
  std::string Generate(const std::string& name, const std::string& type = "ed25519",
                       const std::string& comment = "comment", const std::string& passphrase = "");

 private:
  std::string path_;
};

}  // namespace torvex::sshkey::testing
