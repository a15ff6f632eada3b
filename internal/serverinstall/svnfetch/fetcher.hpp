// Reading release files straight out of the release repository.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace torvex::serverinstall::svnfetch {

class Fetcher {
 public:
  virtual ~Fetcher();
  // The bytes of the file at `path`, relative to the repository root, at
  // the repository's head. The caller verifies what it gets.
  virtual base::Result<std::string> Cat(const base::Context& ctx, std::string_view path) = 0;
};

}  // namespace torvex::serverinstall::svnfetch
