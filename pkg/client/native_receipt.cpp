/*
 * Checks a native helper's JSON output and turns it into typed values. decodeNativeReceipt comes
 * first: it parses the output and lets only a successful receipt through, and the parse functions
 * then take members out of the decoded value. Revisions and byte counts both go through
 * nativeRevisionValue, so one range applies to them. Bad input comes back as an error or an empty
 * optional.
 */
#include "pkg/client/native_receipt.hpp"

#include <charconv>
#include <cmath>

#include "base/quote.hpp"
#include "pkg/client/native_failure.hpp"

namespace torvex::client {

namespace {

base::Error InvalidMember(std::string_view name) {
  return base::Errorf("native SVN: invalid {} receipt", name);
}

bool IsReceipt(const base::json::Value& v) {
  const base::json::Value* schema = v.find("schema");
  const base::json::Value* ok = v.find("ok");
  // The order matters: pointer, then kind, then value, so no member is read as a type it does not
  // have.
  return schema != nullptr && schema->kind() == base::json::Kind::kString &&
         schema->string() == kNativeReceiptSchema && ok != nullptr &&
         ok->kind() == base::json::Kind::kBool && ok->boolean();
}

}  // namespace

std::optional<std::int64_t> nativeRevisionValue(const base::json::Value* value) {
  if (value == nullptr || value->kind() != base::json::Kind::kNumber) return std::nullopt;
  const std::string_view text = value->number();
  double d = 0;
  // Read as a double, so whole numbers in other spellings count too: 5.0 gives 5 and 1e3 gives
  // 1000.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negated comparison also turns away NaN, and the upper bound keeps the cast below within
  // range. 2.5 fails because trunc gives 2.
  if (!(d >= 0) || d > static_cast<double>(kMaxNativeCount) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

base::Result<base::json::Value> decodeNativeReceipt(std::string_view verb, std::string_view stdout_text,
                                                    std::string_view stderr_text) {
  base::json::Value receipt;
  base::Error err = base::json::Decode(stdout_text, receipt, base::json::Mode::kLenient);
  // null is let past this check and judged by IsReceipt, while an array or a string becomes a
  // decode error here.
  if (!err && receipt.kind() != base::json::Kind::kObject && !receipt.is_null()) {
    err = base::Errorf("cannot decode {} into a receipt object", base::json::KindName(receipt.kind()));
  }
  if (err) {
    return base::Fail(base::Errorf("native SVN {} returned invalid JSON: {}\n{}", base::quote(verb),
                                   err.text(), stdout_text));
  }
  if (!IsReceipt(receipt)) return base::Fail(nativeFault(verb, {}, false, stdout_text, stderr_text));
  return receipt;
}

base::Result<std::set<std::string>> parseNativeFeatures(const base::json::Value& receipt) {
  const base::json::Value* features = receipt.find("features");
  // IsReceipt is applied again, so a value that did not come through decodeNativeReceipt meets the
  // same rules.
  if (!IsReceipt(receipt) || features == nullptr || features->kind() != base::json::Kind::kArray) {
    return base::Fail(base::Errorf("native SVN invalid capability receipt"));
  }
  std::set<std::string> out;
  for (const base::json::Value& f : features->array()) {
    if (f.kind() != base::json::Kind::kString || f.string().empty()) {
      return base::Fail(base::Errorf("native SVN invalid capability name"));
    }
    out.insert(f.string());
  }
  return out;
}

base::Result<nativeInfoEntry> parseNativeInfo(const base::json::Value& receipt) {
  const base::json::Value* entries = receipt.find("entries");
  // The size test also guards front(), which needs a non-empty array.
  if (entries == nullptr || entries->kind() != base::json::Kind::kArray || entries->array().size() != 1) {
    return base::Fail(base::Errorf("native info requires exactly one entry"));
  }
  const base::json::Value& element = entries->array().front();
  if (element.kind() != base::json::Kind::kObject) {
    return base::Fail(base::Errorf("native info invalid entry"));
  }
  // Checked before the typed decode, because Revision and LastChangedRev start at 0, which is also
  // a valid count and would hide a missing member.
  for (std::string_view name : {"revision", "last_changed_rev"}) {
    if (!nativeRevisionValue(element.find(name))) return base::Fail(InvalidMember(name));
  }
  base::Result<std::string> text = base::json::EncodeCompact(element, base::json::Html::kKeep);
  if (!text) return base::Fail(text.error());
  nativeInfoEntry entry;
  if (base::Error err = base::json::Decode(*text, entry, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  // Path is not tested, so an entry with an empty path is accepted.
  if (entry.URL.empty() || entry.ReposRootURL.empty() || entry.ReposUUID.empty() ||
      (entry.Kind != "file" && entry.Kind != "dir")) {
    return base::Fail(base::Errorf("native info incomplete entry"));
  }
  return entry;
}

base::Result<std::int64_t> parseNativeBytes(const base::json::Value& receipt) {
  const std::optional<std::int64_t> bytes = nativeRevisionValue(receipt.find("bytes"));
  if (!bytes) return base::Fail(InvalidMember("bytes"));
  return *bytes;
}

}  // namespace torvex::client
