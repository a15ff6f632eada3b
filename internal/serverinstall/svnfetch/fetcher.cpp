/*
 * Gives the fetcher interface's virtual destructor its one out-of-line definition.
 */
#include "internal/serverinstall/svnfetch/fetcher.hpp"

namespace torvex::serverinstall::svnfetch {

Fetcher::~Fetcher() = default;

}  // namespace torvex::serverinstall::svnfetch
