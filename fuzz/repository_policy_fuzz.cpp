// Feeds arbitrary bytes to the two readers of the repository read-only
// hold: the journal entry reader, as a capacity run meets an entry after a
// crash, and the svnserve.conf rewrite, as it meets a repository's file. A
// rewritten file must already read as held, and a decoded entry must
// encode and decode to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "internal/storagewatch/repository_policy.hpp"

namespace {

namespace sw = torvex::storagewatch;

constexpr std::string_view kRepo = "0a5d2c1e-0000-4000-8000-00000000000a";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "repository_policy_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  torvex::base::Result<sw::readOnlyRewrite> rewrite = sw::readOnlyRepositoryConfig(bytes);
  if (rewrite) {
    Check(rewrite->changed || rewrite->content == bytes, "an unchanged file was altered");
    torvex::base::Result<sw::readOnlyRewrite> again =
        sw::readOnlyRepositoryConfig(rewrite->content);
    Check(again.has_value(), "a rewritten file does not read");
    Check(!again->changed && again->content == rewrite->content, "a held file changes again");
  }

  torvex::base::Result<sw::repositoryPolicyRecord> entry =
      sw::decodeRepositoryPolicyRecord(bytes, kRepo);
  if (!entry) return 0;
  torvex::base::Result<std::string> text = torvex::base::json::EncodeCompact(*entry);
  Check(text.has_value(), "a decoded entry does not encode");
  torvex::base::Result<sw::repositoryPolicyRecord> back =
      sw::decodeRepositoryPolicyRecord(*text, kRepo);
  Check(back.has_value() && *back == *entry, "an encoded entry decodes differently");
  return 0;
}
