// The one diagnostic a program prints when a step fails.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::talk {

// "<label>: <error text>" and a line feed. An error joined from several
// continues with one error per line, each ended by a line feed. Without a
// label the text stands alone; success gives nothing.
[[nodiscard]] std::string DiagnosticLine(std::string_view label, const base::Error& err);

// Writes DiagnosticLine to `err_stream` (a program's standard error) and
// flushes it.
void WriteDiagnostic(std::ostream& err_stream, std::string_view label, const base::Error& err);

}  // namespace torvex::talk
