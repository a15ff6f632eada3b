// The mobile request and response path: ReadHeader with ParseRequest of an
// UPLOAD_OBJECT header and of a 1 MiB header, each against the base strict
// decode of the same header bytes, and NewSuccess (encode, envelope,
// result checks) of a 1024-entry manifest against the base compact encode
// of the same manifest. Each reports "x_baseline", its time over the
// baseline's, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "base/bufio.hpp"
#include "base/json.hpp"
#include "bench/ratio.hpp"
#include "pkg/mobile/v1/envelope.hpp"
#include "pkg/mobile/v1/frame.hpp"
#include "pkg/mobile/v1/payloads.hpp"
#include "pkg/mobile/v1/results.hpp"

namespace {

namespace json = torvex::base::json;
namespace base = torvex::base;
namespace bench = torvex::bench;
namespace v1 = torvex::mobile::v1;

constexpr char kRequestId[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Encodes a complete upload request. `content_type_bytes` pads the header to a wanted size; 0
// selects the ordinary "image/jpeg" instead.
std::string UploadHeader(std::size_t content_type_bytes) {
  v1::UploadObjectPayload p;
  p.repo_id = "3e1f5a7c-9b2d-4e6f-8a0c-2b4d6f8a0c2e";
  p.parent_path = "mobile-uploads/2024/wakacje";
  p.filename = "IMG_20240501_101500 <kopia>.jpg";
  p.size = 4'718'592;
  p.sha256 = std::string(64, 'e');
  p.content_type = content_type_bytes ? std::string(content_type_bytes, 'c') : "image/jpeg";
  p.observed_revision = 41;
  p.automatic = true;
  // The payload is encoded by itself first and then embedded as raw JSON, so it becomes a nested
  // object and not a quoted string.
  v1::Request r{std::string(v1::kSchema), kRequestId, std::string(v1::kUploadObject),
                json::Raw(*json::EncodeCompact(p))};
  return *v1::Encode(r);
}

const std::string& SmallHeader() {
  static const std::string header = UploadHeader(0);
  return header;
}

const std::string& LargeHeader() {
  static const std::string header = [] {
    // The header's size without its content type. It is measured with 1 and not 0, because 0 would
    // bring in "image/jpeg". Each 'c' takes one byte in JSON, so if the one-byte header had 601
    // bytes, the overhead would be 600 and a fill of the maximum less 600 lands exactly on
    // kMaxHeaderBytes.
    const std::size_t overhead = UploadHeader(1).size() - 1;
    return UploadHeader(v1::kMaxHeaderBytes - overhead);
  }();
  return header;
}

// No newline follows the header; only the decimal length says where it ends and "PAYLOAD" begins.
std::string Frame(const std::string& header) {
  return std::string(v1::kRequestMagic) + "\n" + std::to_string(header.size()) + "\n" + header +
         "PAYLOAD";
}

// The source keeps a view, not a copy, so `bytes` must outlive it. Each call moves the view on: 10
// bytes read 4 at a time come as 4, 4, 2 and then 0 for the end.
base::ByteSource MemorySource(const std::string& bytes) {
  return [view = std::string_view(bytes)](char* out,
                                          std::size_t size) mutable -> base::Result<std::size_t> {
    const std::size_t n = std::min(size, view.size());
    view.copy(out, n);
    view.remove_prefix(n);
    return n;
  };
}

bool StrictDecode(const std::string& header) {
  v1::Request r;
  const bool ok = json::Decode(header, r).ok();
  // Using the decoded payload keeps the compiler from dropping the decode.
  benchmark::DoNotOptimize(r.payload.text.data());
  return ok;
}

bool ReadAndParse(const std::string& frame) {
  // Reading uses up the source, so every pass needs a new reader, and building it counts in the
  // time.
  base::BufferedReader in(MemorySource(frame), v1::kReaderBufferBytes);
  base::Result<std::string> header = v1::ReadHeader(in, v1::kRequestMagic, v1::kMaxHeaderBytes);
  if (!header) return false;
  base::Result<v1::Request> request = v1::ParseRequest(*header);
  benchmark::DoNotOptimize(request);
  return request.has_value();
}

void MeasureRead(benchmark::State& state, const std::string& header) {
  const std::string frame = Frame(header);
  // Not static as in the other benchmarks: two benchmarks share this function, and a kept value
  // would measure the second header against the first one's baseline.
  const double baseline = bench::TimeNs([&] { return StrictDecode(header); });
  bench::MeasureAgainst(state, baseline, [&] { return ReadAndParse(frame); });
  state.counters["header_bytes"] = static_cast<double>(header.size());
}

void BM_ReadParseUploadHeader(benchmark::State& state) { MeasureRead(state, SmallHeader()); }
BENCHMARK(BM_ReadParseUploadHeader);

void BM_ReadParse1MiBHeader(benchmark::State& state) { MeasureRead(state, LargeHeader()); }
BENCHMARK(BM_ReadParse1MiBHeader);

v1::Manifest LargeManifest() {
  v1::Manifest m;
  m.schema = v1::kManifestSchema;
  m.repo_id = "3e1f5a7c-9b2d-4e6f-8a0c-2b4d6f8a0c2e";
  m.view_generation = 12;
  m.repo_revision = 5120;
  m.complete = true;
  for (int i = 0; i < 1024; ++i) {
    v1::ManifestEntry e;
    // 32 folders of 32 files each: entry 33 becomes docs/folder-1/report-33.odt with size 33017
    // and revision 4033.
    e.path = "docs/folder-" + std::to_string(i / 32) + "/report-" + std::to_string(i) + ".odt";
    e.kind = "file";
    e.size = 1000L * i + 17;
    e.last_changed_revision = 4000 + i;
    // Only even entries carry a hash. For even i, i % 6 is 0, 2 or 4, so the 40 digits are all
    // 'a', 'c' or 'e', which are valid hex.
    if (i % 2 == 0) e.content_hash = "sha1:" + std::string(40, static_cast<char>('a' + i % 6));
    m.entries.push_back(std::move(e));
  }
  return m;
}

void BM_NewSuccessManifest1024(benchmark::State& state) {
  const v1::Manifest manifest = LargeManifest();
  const double baseline = bench::TimeNs([&] {
    auto out = json::EncodeCompact(manifest, json::Html::kEscape);
    return out.has_value();
  });
  bench::MeasureAgainst(state, baseline, [&] {
    base::Result<v1::Response> r =
        v1::NewSuccess(kRequestId, std::string(v1::kListDirectory), manifest);
    benchmark::DoNotOptimize(r);
    return r.has_value();
  });
  // Encoded again outside the timed loop. This is the size of the manifest alone, without the
  // envelope, and 0 if the encoding fails.
  state.counters["result_bytes"] =
      static_cast<double>(json::EncodeCompact(manifest).value_or("").size());
}
BENCHMARK(BM_NewSuccessManifest1024);

}  // namespace
