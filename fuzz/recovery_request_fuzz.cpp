// Feeds arbitrary bytes to the recovery entry's request reader, from memory
// and through a pipe, and splits what it accepts into a request. An
// accepted line fits the limit and has no surrounding white space; both
// readings agree; a list or get names the served operation, and a get's
// archive id is one field.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/servertool/recovery_entry.hpp"

namespace st = torvex::servertool;
using torvex::fuzz::check;

namespace {
constexpr const char* kOperation = "11111111-2222-4333-8444-555555555555";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  torvex::base::Result<std::string> line = st::recoveryRequestLine(input);

  // The pipe holds far more than the reader takes; larger inputs are cut.
  const std::string piped = input.substr(0, 16 * 1024);
  torvex::base::Result<torvex::base::Pipe> pipe = torvex::base::MakePipe();
  check(bool(pipe), "pipe");
  check(!torvex::base::WriteAll(pipe->write.get(), piped), "write pipe");
  (void)pipe->write.close();
  torvex::base::Result<std::string> read = st::readRecoveryRequest(pipe->read.get());
  torvex::base::Result<std::string> cut = st::recoveryRequestLine(piped);
  check(bool(read) == bool(cut), "reading from memory and from the pipe disagree");
  if (read) check(*read == *cut, "the two readings differ");
  if (!read) check(read.error().text() == cut.error().text(), "the two readings fail differently");

  if (!line) return 0;
  check(!line->empty() && line->size() <= st::kMaxRecoveryRequest, "line out of bounds");
  check(torvex::base::TrimSpace(*line) == *line, "line keeps surrounding white space");
  check(line->find('\n') == std::string::npos, "line holds a line feed");

  const st::recoveryRequest request = st::parseRecoveryRequest(*line, kOperation);
  const std::vector<std::string_view> fields = torvex::base::Fields(*line);
  switch (request.kind) {
    case st::recoveryRequest::Kind::kList:
      check(fields.size() == 2 && fields[0] == "list" && fields[1] == kOperation, "bad list");
      check(request.archive_id.empty(), "list with an archive");
      break;
    case st::recoveryRequest::Kind::kGet:
      check(fields.size() == 3 && fields[0] == "get" && fields[1] == kOperation, "bad get");
      check(!request.archive_id.empty() && torvex::base::Fields(request.archive_id).size() == 1,
            "archive id is not one field");
      break;
    case st::recoveryRequest::Kind::kRejected:
      check(!(fields.size() == 2 && fields[0] == "list" && fields[1] == kOperation),
            "a list was rejected");
      break;
  }
  return 0;
}
