// Feeds arbitrary bytes to the lenient readers of deletion archive metadata
// and data erasure requests, and to the blocking hook's quoting. A record
// the rules accept must be written and read back to the same record that
// still passes them; any text quoted for the hook must read back, as the
// shell reads a single-quoted word, as exactly that text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "pkg/repoworker/commit_block.hpp"
#include "pkg/repoworker/data_erasure.hpp"
#include "pkg/repoworker/deletion_archive.hpp"

namespace {

namespace repoworker = torvex::repoworker;
using torvex::fuzz::check;

// The shell's reading of words made of '...' pieces and \' escapes; false
// for anything else.
bool unquote(std::string_view word, std::string& out) {
  std::size_t i = 0;
  while (i < word.size()) {
    if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else if (word[i] == '\'') {
      const std::size_t close = word.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      out.append(word.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  repoworker::DeletionArchiveMeta meta;
  if (!repoworker::decodeDeletionArchiveMeta(input, meta) &&
      !repoworker::validateDeletionArchiveMeta(meta)) {
    torvex::base::Result<std::string> text = torvex::base::json::EncodeIndented(meta);
    check(text.has_value(), "valid archive metadata does not encode");
    repoworker::DeletionArchiveMeta again;
    check(!repoworker::decodeDeletionArchiveMeta(*text, again) && again == meta &&
              !repoworker::validateDeletionArchiveMeta(again),
          "archive metadata does not read back");
  }

  repoworker::DataErasureRecord request;
  if (!torvex::base::json::Decode(input, request, torvex::base::json::Mode::kLenient) &&
      !repoworker::validateDataErasureRecord(request, request.operation_id)) {
    torvex::base::Result<std::string> text = torvex::base::json::EncodeIndented(request);
    check(text.has_value(), "valid erasure request does not encode");
    repoworker::DataErasureRecord again;
    check(!torvex::base::json::Decode(*text, again, torvex::base::json::Mode::kLenient) &&
              again == request && !repoworker::validateDataErasureRecord(again, again.operation_id),
          "erasure request does not read back");
  }

  std::string plain;
  check(unquote(repoworker::shellSingleQuoted(input), plain) && plain == input,
        "quoted text does not read back");
  const std::string id(input.substr(0, 64));
  check(repoworker::holdsDeletionBlock(repoworker::blockingHookScript(id), id),
        "a block does not know itself");
  return 0;
}
