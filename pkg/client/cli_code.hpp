// Error lines of the plain svn command line: "svn: E<number>: <message>".
#pragma once

#include <re2/re2.h>

namespace torvex::client {

// "svn:\s+E(\d+):\s*(.*)", compiled once; groups: the number, the message.
const re2::RE2& cliCodePattern();

}  // namespace torvex::client
