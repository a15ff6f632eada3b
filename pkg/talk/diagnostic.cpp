/*
 * Formats an error as labelled text ending in a line feed and writes it to a stream; success
 * formats to an empty string, which the writer takes as nothing to print.
 */
#include "pkg/talk/diagnostic.hpp"

namespace torvex::talk {

std::string DiagnosticLine(std::string_view label, const base::Error& err) {
  if (err.ok()) return {};
  std::string line(label);
  if (!label.empty()) line += ": ";
  line += err.text();
  line += '\n';
  return line;
}

void WriteDiagnostic(std::ostream& err_stream, std::string_view label, const base::Error& err) {
  const std::string line = DiagnosticLine(label, err);
  if (line.empty()) return;
  err_stream << line;
  err_stream.flush();
}

}  // namespace torvex::talk
