/*
 * Builds the error-line pattern on first use and shares it afterwards.
 */
#include "pkg/client/cli_code.hpp"

namespace torvex::client {

const re2::RE2& cliCodePattern() {
  static const re2::RE2 pattern(R"(svn:\s+E(\d+):\s*(.*))");
  return pattern;
}

}  // namespace torvex::client
