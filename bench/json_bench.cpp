// The JSON codec on a ticket-like record: an envelope with a nested payload
// of about 1 KiB and a list of 50 small records. Each case reports its time
// against a baseline measured in the same run (copying the text and
// scanning every byte of it) as the counter "x_baseline".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bench/ratio.hpp"

namespace {

namespace json = torvex::base::json;
namespace bench = torvex::bench;
using torvex::base::Time;

struct Item {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  bool locked = false;

  // The table ties each JSON name to a pointer to member, so a new field needs an entry here as
  // well as its declaration above.
  static auto json_members() {
    using json::kOmitEmpty;
    using json::Member;
    // Only locked carries kOmitEmpty. In the sample it is true for i = 0, 7, 14 up to 49, which is
    // 8 of the 50 items, so both states of the flag occur in the list.
    return std::tuple{Member("path", &Item::path), Member("size", &Item::size),
                      Member("sha256", &Item::sha256), Member("locked", &Item::locked, kOmitEmpty)};
  }
};

struct Payload {
  std::string repo_id;
  std::string realm_id;
  std::string display_name;
  std::string description;
  std::int64_t quota_bytes = 0;
  std::map<std::string, std::string> labels;
  std::vector<std::string> recipients;

  static auto json_members() {
    using json::kOmitEmpty;
    using json::Member;
    // description and labels may be left out when empty, while recipients has no such flag. The
    // sample fills all three, so the optional members are part of the measured text.
    return std::tuple{Member("repo_id", &Payload::repo_id),
                      Member("realm_id", &Payload::realm_id),
                      Member("display_name", &Payload::display_name),
                      Member("description", &Payload::description, kOmitEmpty),
                      Member("quota_bytes", &Payload::quota_bytes),
                      Member("labels", &Payload::labels, kOmitEmpty),
                      Member("recipients", &Payload::recipients)};
  }
};

struct Envelope {
  std::string schema;
  std::string operation_id;
  std::string request_id;
  std::string type;
  std::string client_id;
  Time created_at;
  Payload payload;
  std::vector<Item> items;

  static auto json_members() {
    using json::Member;
    return std::tuple{Member("schema", &Envelope::schema),
                      Member("operation_id", &Envelope::operation_id),
                      Member("request_id", &Envelope::request_id),
                      Member("type", &Envelope::type),
                      Member("client_id", &Envelope::client_id),
                      Member("created_at", &Envelope::created_at),
                      Member("payload", &Envelope::payload),
                      Member("items", &Envelope::items)};
  }
};

// Builds the same record on every call, with no clock or random input, so the text and its size
// stay comparable between runs.
Envelope sample() {
  Envelope e;
  e.schema = "torvex.control/v1";
  e.operation_id = "6f1c0d2e-8a4b-4c3d-9e2f-1a2b3c4d5e6f";
  e.request_id = "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  e.type = "CREATE_REPOSITORY";
  e.client_id = "c0ffee00-1234-4abc-8def-001122334455";
  e.created_at = Time::FromUnix(1714550400, 123456789);
  Payload& p = e.payload;
  p.repo_id = "3e1f5a7c-9b2d-4e6f-8a0c-2b4d6f8a0c2e";
  p.realm_id = "5d7f9b1d-3f5a-4c7e-9a1c-3e5f7a9c1e3f";
  // The hex escapes are UTF-8 bytes for letters outside ASCII, and the angle brackets are
  // characters that HTML-aware escaping treats specially. The escape \x82 ends before the w
  // because w is no hex digit; a letter from a to f in that place would be read as part of it.
  p.display_name = "Project \xc5\xbb\xc3\xb3\xc5\x82w archive <2024>";
  // A long run of plain bytes is followed by a few special ones: JSON requires the quotes and the
  // newline to be escaped, so both the plain path and the escaping path get work.
  p.description = std::string(600, 'd') + " \"quoted\" & more\n";
  // The value is 10 × 2^30 and does not fit in 32 bits, so the codec has to handle a real 64-bit
  // number.
  p.quota_bytes = 10737418240;
  for (int i = 0; i < 6; ++i)
    p.labels["label-" + std::to_string(i)] = "value number " + std::to_string(i);
  for (int i = 0; i < 4; ++i) p.recipients.push_back("person" + std::to_string(i) + "@example.org");
  for (int i = 0; i < 50; ++i) {
    // Item 8, for example, becomes trunk/docs/file-8.odt with size 8017, a hash of 64 letters c (8
    // % 6 = 2) and locked false (8 % 7 = 1). The letters stay within a to f, so the hash still
    // looks like hex.
    e.items.push_back({"trunk/docs/file-" + std::to_string(i) + ".odt", 1000L * i + 17,
                       std::string(64, static_cast<char>('a' + i % 6)), i % 7 == 0});
  }
  return e;
}

const std::string& sample_text() {
  // The text is encoded once, on the first call, and the reference stays good for the rest of the
  // run. If encoding fails the text is an empty object, which keeps it valid JSON.
  static const std::string text = json::EncodeCompact(sample()).value_or("{}");
  return text;
}

// The baseline: a copy of the text and one look at every byte.
std::size_t baseline_once(const std::string& text) {
  std::string copy = text;
  // Handing the pointer to the benchmark library keeps the compiler from dropping the copy and
  // counting in the original string.
  benchmark::DoNotOptimize(copy.data());
  return static_cast<std::size_t>(std::count(copy.begin(), copy.end(), '"'));
}

double baseline_ns() {
  // Measured on the first call and then kept, so the cases in one run are all divided by the same
  // number.
  static const double ns = bench::TimeNs([] { return baseline_once(sample_text()); });
  return ns;
}

// Runs `op` in the benchmark loop and reports its time against the baseline.
template <class Op>
void measure(benchmark::State& state, Op op) {
  // The baseline is an argument, so it is measured before the benchmark loop starts. The op has to
  // return a bool that tells whether its call succeeded.
  bench::MeasureAgainst(state, baseline_ns(), op);
  // The iteration count is complete only after the loop above has run. Throughput counts the
  // compact text for every case, also for the indented encoder, whose output has another length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample_text().size()));
  state.counters["text_bytes"] = static_cast<double>(sample_text().size());
}

void BM_Baseline(benchmark::State& state) {
  const std::string& text = sample_text();
  // The baseline goes through the same path as the other cases, so its own x_baseline should lie
  // near 1 and shows how steady the machine is.
  measure(state, [&] {
    benchmark::DoNotOptimize(baseline_once(text));
    return true;
  });
}
BENCHMARK(BM_Baseline);

void BM_DecodeStrict(benchmark::State& state) {
  const std::string& text = sample_text();
  measure(state, [&] {
    // A fresh Envelope per iteration puts allocating and freeing its strings and vectors inside
    // the measured time. A reused one would keep its capacity and look faster.
    Envelope e;
    const bool ok = json::Decode(text, e).ok();
    benchmark::DoNotOptimize(e.items.data());
    return ok;
  });
}
BENCHMARK(BM_DecodeStrict);

void BM_DecodeValue(benchmark::State& state) {
  const std::string& text = sample_text();
  measure(state, [&] {
    // Decodes the same text as BM_DecodeStrict into a generic value instead of declared members,
    // so the two results can be compared directly.
    json::Value v;
    const bool ok = json::Decode(text, v).ok();
    // object() fits here because the text has an object at its top level, even in the fallback
    // case.
    benchmark::DoNotOptimize(v.object().data());
    return ok;
  });
}
BENCHMARK(BM_DecodeValue);

void BM_EncodeCompact(benchmark::State& state) {
  // The record is built once outside the op, so only the encoding is timed.
  const Envelope e = sample();
  measure(state, [&] {
    // The sample contains angle brackets and an ampersand, so the Html mode matters here.
    // sample_text() leaves that argument at its default.
    auto out = json::EncodeCompact(e, json::Html::kKeep);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_EncodeCompact);

void BM_EncodeIndented(benchmark::State& state) {
  const Envelope e = sample();
  measure(state, [&] {
    auto out = json::EncodeIndented(e);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_EncodeIndented);

void BM_Canonical(benchmark::State& state) {
  const std::string& text = sample_text();
  measure(state, [&] {
    // The input is text and not an Envelope, so the cost of reading the JSON is included, unlike
    // in the two encode cases.
    auto out = json::Canonical(text);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_Canonical);

}  // namespace
