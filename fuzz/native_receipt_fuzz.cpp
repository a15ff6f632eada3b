// Feeds arbitrary helper output to the receipt readers (features, info
// entries, byte counts), the pause receipt check and the progress splitter.
// The readers must only ever hand back values inside their rules, and the
// splitter must report the same progress and pass on the same error output
// however the bytes are cut into writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "pkg/client/native_output.hpp"
#include "pkg/client/native_pull.hpp"
#include "pkg/client/native_receipt.hpp"

namespace {

namespace client = torvex::client;
namespace json = torvex::base::json;

using torvex::fuzz::check;

// Every reader gets the same decoded value, so one input can satisfy several of them, and a
// refusal by one does not stop the next.
void Receipts(std::string_view text) {
  json::Value value;
  // Decode gives back an error, so a true result means the text was refused. The return also skips
  // decodeNativeReceipt below, which here only sees text that the lenient mode can decode.
  if (json::Decode(text, value, json::Mode::kLenient)) return;
  if (auto features = client::parseNativeFeatures(value)) {
    for (const std::string& f : *features) check(!f.empty(), "an empty capability name was accepted");
  }
  if (auto info = client::parseNativeInfo(value)) {
    check(info->Kind == "file" || info->Kind == "dir", "an info entry of another kind was accepted");
    check(!info->URL.empty() && !info->ReposRootURL.empty() && !info->ReposUUID.empty(),
          "an incomplete info entry was accepted");
    check(info->Revision >= 0 && info->Revision <= client::kMaxNativeCount, "a revision out of range");
    check(info->LastChangedRev >= 0 && info->LastChangedRev <= client::kMaxNativeCount,
          "a last changed revision out of range");
  }
  if (auto bytes = client::parseNativeBytes(value)) {
    check(*bytes >= 0 && *bytes <= client::kMaxNativeCount, "a byte count out of range");
  }
  // This reader starts from the raw text again, not from the value decoded above.
  torvex::base::Result<json::Value> receipt = client::decodeNativeReceipt("cat", text, "");
  if (receipt) {
    const json::Value* ok = receipt->find("ok");
    check(ok != nullptr && ok->boolean(), "a receipt without ok true was accepted");
    check(!client::nativePullCancelled(text), "a successful receipt counted as paused");
  }
}

// Keeps both outputs of one splitter. The callbacks hold this, so a Split has to stay where it was
// built: a copy would still write into the old object. The splitter is declared last, so that
// reports and inner exist before it and outlive it.
struct Split {
  std::vector<client::CommitProgress> reports;
  client::nativeOutput inner{1 << 20};
  client::progressSplitter splitter{[this](const client::CommitProgress& p) { reports.push_back(p); },
                                    [this](std::string_view b) { return inner.Write(b); }};
};

void Progress(std::string_view cuts, std::string_view text) {
  Split whole;
  (void)whole.splitter.Write(text);
  (void)whole.splitter.flush();
  Split pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    // The cut bytes are reused in a circle, and each gives a piece of 1 to 16 bytes: 0x03 and 0x10
    // give 4, 1, 4, 1 and so on. The leading 1 keeps the loop moving, and the cast keeps a
    // negative char from making the remainder negative.
    const std::size_t n = cuts.empty() ? 1 : 1 + static_cast<unsigned char>(cuts[i % cuts.size()]) % 16;
    (void)pieces.splitter.Write(text.substr(at, n));
    // The last step may carry at past the end. That is harmless, since substr shortens the last
    // piece and the loop condition is tested before the next call.
    at += n;
  }
  (void)pieces.splitter.flush();
  check(whole.reports == pieces.reports, "progress reports depend on how the output was cut");
  check(whole.inner.data() == pieces.inner.data(), "error output depends on how it was cut");
  // Compares neighbours, so it starts at 1, and an empty or single report passes. Equal values are
  // allowed.
  for (std::size_t i = 1; i < whole.reports.size(); ++i) {
    check(whole.reports[i].BytesSent >= whole.reports[i - 1].BytesSent, "bytes sent went backwards");
    check(whole.reports[i].FilesDone >= whole.reports[i - 1].FilesDone, "files done went backwards");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t ncuts = size == 0 ? 0 : static_cast<unsigned char>(input[0]) % 8;
  // Both minimums keep substr within the input, as it throws when the start lies past the end.
  // With four bytes of which the first is 0x07, seven cuts are asked for, three are taken and the
  // text is empty.
  const std::string_view cuts = input.substr(std::min<std::size_t>(1, size), std::min(ncuts, size > 0 ? size - 1 : 0));
  const std::string_view text = input.substr(std::min(size, 1 + cuts.size()));
  Receipts(text);
  (void)client::nativePullCancelled(text);
  Progress(cuts, text);
  return 0;
}
