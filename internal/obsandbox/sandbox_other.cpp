// Platforms without pledge(2) and unveil(2): the operations confine nothing,
// but still refuse what the enforcing variant would refuse, so a faulty
// profile stops the program on every platform alike.
#include "internal/obsandbox/sandbox.hpp"

namespace torvex::obsandbox {

base::Error Begin(std::string_view /*promises*/) { return {}; }

base::Error Narrow(std::string_view runtime_promises) {
  if (runtime_promises.empty()) return base::Error::New("runtime pledge requires promises");
  return {};
}

base::Error Apply(const Profile& profile) { return Validate(profile); }

base::Error ApplyForExec(const Profile& profile, std::string_view exec_promises) {
  if (exec_promises.empty()) return Validate(Profile{});
  return Validate(profile);
}

base::Error PledgeForExec(std::string_view runtime_promises, std::string_view exec_promises) {
  if (runtime_promises.empty() || exec_promises.empty()) {
    return base::Error::New("exec pledge requires runtime and child promises");
  }
  return {};
}

}  // namespace torvex::obsandbox
