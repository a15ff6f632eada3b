/*
 * Feeds JSON texts to the receipt decoder and to the field parsers behind it, and compares the
 * values or error texts that come back, without starting a helper. Parse turns a literal into a
 * value for the parsers, while decodeNativeReceipt gets raw text because it does its own decoding.
 * The tables compare a success as an empty string, so one column covers both outcomes. A last test
 * covers the pattern that picks error codes out of svn's messages.
 */
#include "pkg/client/native_receipt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pkg/client/native_failure.hpp"
#include "pkg/errcat/fault.hpp"

namespace torvex::client {
namespace {

// A bad literal is reported with its text but does not stop the test, because a function that
// returns a value can't use the ASSERT macros.
base::json::Value Parse(std::string_view text) {
  base::json::Value v;
  EXPECT_FALSE(base::json::Decode(text, v)) << text;
  return v;
}

// The value counts, not its spelling, so 10.0 gives 10 and 1e3 gives 1000. The highest accepted
// value is 2^53 - 1; from 2^53 on, neighbouring integers can share one double, so that one is
// refused, as are fractions, negatives and numbers in quotes.
TEST(NativeRevisionValue, WholeCountsOnly) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"10", 10},
      {"10.0", 10},
      {"1e3", 1000},
      {"9007199254740991", 9007199254740991},
      {"9007199254740992", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    const base::json::Value v = Parse(c.json);
    EXPECT_EQ(nativeRevisionValue(&v), c.want) << c.json;
  }
  // A null pointer gives no value, just like a field of the wrong type.
  EXPECT_EQ(nativeRevisionValue(nullptr), std::nullopt);
}

TEST(NativeReceipt, DecodeAndCheck) {
  base::Result<base::json::Value> r = decodeNativeReceipt("cat", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native SVN \"cat\" returned invalid JSON: unexpected end of JSON input\n");
  r = decodeNativeReceipt("cat", "[1]", "");
  ASSERT_FALSE(r);
  // An array is well-formed JSON but is refused with the same message. Only the first 40
  // characters, the fixed part, are compared; the reason after them is left open.
  EXPECT_EQ(r.error().text().substr(0, 40), "native SVN \"cat\" returned invalid JSON: ");

  // ok false with a known code: the catalogue fault.
  r = decodeNativeReceipt(
      "cat", R"({"schema":"torvex.native-svn/v1","ok":false,"errors":[{"code":170001,"message":"no"}]})", "");
  ASSERT_FALSE(r);
  const errcat::Fault* fault = r.error().as<errcat::Fault>();
  ASSERT_NE(fault, nullptr) << r.error().text();
  EXPECT_EQ(fault->Key, "auth.failed");
  // ok false with unknown codes: the failure listing its entries.
  r = decodeNativeReceipt(
      "cat", R"({"schema":"torvex.native-svn/v1","ok":false,"errors":[{"code":1,"message":"a"},{"code":2,"message":"b"}]})",
      "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native SVN \"cat\": E1: a; E2: b");
  // Another schema or "ok" not the boolean true.
  for (const char* text : {R"({"schema":"other","ok":true})", R"({"schema":"torvex.native-svn/v1","ok":"true"})",
                           "null"}) {
    // All three texts decode, even the bare null, and then fail on schema or ok. The raw output
    // follows the message on a line of its own.
    r = decodeNativeReceipt("cat", text, "");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), std::string("native SVN \"cat\" failed\n") + text);
  }
  r = decodeNativeReceipt("cat", R"({"schema":"torvex.native-svn/v1","ok":true,"bytes":3})", "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*parseNativeBytes(*r), 3);
}

// parseNativeFeatures checks the schema itself, so a v2 receipt is refused here without the help
// of decodeNativeReceipt. An absent list is an error, while a list with no entries is a valid
// answer.
TEST(NativeReceipt, Features) {
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {R"({"schema":"torvex.native-svn/v1","ok":true,"features":["cat","pull_pause_v1"]})", ""},
      {R"({"schema":"torvex.native-svn/v1","ok":true,"features":[]})", ""},
      {R"({"schema":"torvex.native-svn/v1","ok":true})", "native SVN invalid capability receipt"},
      {R"({"schema":"torvex.native-svn/v1","ok":true,"features":"cat"})", "native SVN invalid capability receipt"},
      {R"({"schema":"torvex.native-svn/v2","ok":true,"features":[]})", "native SVN invalid capability receipt"},
      {R"({"schema":"torvex.native-svn/v1","ok":true,"features":["cat",""]})", "native SVN invalid capability name"},
      {R"({"schema":"torvex.native-svn/v1","ok":true,"features":[7]})", "native SVN invalid capability name"},
  };
  for (const Case& c : cases) {
    base::Result<std::set<std::string>> f = parseNativeFeatures(Parse(c.json));
    EXPECT_EQ(f ? std::string() : f.error().text(), c.err) << c.json;
  }
}

// The number of entries is checked before their contents, so two empty objects fail on the count.
// A revision that is a fraction, null or absent is reported under the name of its field.
TEST(NativeReceipt, Info) {
  const std::string good = R"("path":"/wc","url":"svn://h/r","repos_root_url":"svn://h/r","repos_uuid":"u","kind":"dir")";
  struct Case {
    std::string entries;
    std::string err;
  } cases[] = {
      {"[{" + good + R"(,"revision":5,"last_changed_rev":4}])", ""},
      {"[]", "native info requires exactly one entry"},
      {"[{}, {}]", "native info requires exactly one entry"},
      {"{}", "native info requires exactly one entry"},
      {"[7]", "native info invalid entry"},
      {"[{" + good + R"(,"revision":1.5,"last_changed_rev":4}])", "native SVN: invalid revision receipt"},
      {"[{" + good + R"(,"revision":5}])", "native SVN: invalid last_changed_rev receipt"},
      {"[{" + good + R"(,"revision":5,"last_changed_rev":null}])", "native SVN: invalid last_changed_rev receipt"},
      {R"([{"url":"svn://h/r","repos_root_url":"","repos_uuid":"u","kind":"dir","revision":5,"last_changed_rev":4}])",
       "native info incomplete entry"},
      {R"([{"url":"svn://h/r","repos_root_url":"r","repos_uuid":"u","kind":"link","revision":5,"last_changed_rev":4}])",
       "native info incomplete entry"},
  };
  for (const Case& c : cases) {
    base::Result<nativeInfoEntry> e = parseNativeInfo(Parse(R"({"entries":)" + c.entries + "}"));
    EXPECT_EQ(e ? std::string() : e.error().text(), c.err) << c.entries;
  }
  // Keys match whatever their case: PATH and Url still fill Path and URL.
  base::Result<nativeInfoEntry> e = parseNativeInfo(Parse(
      R"({"entries":[{"PATH":"/wc","Url":"svn://h/r","repos_root_url":"svn://h/r","repos_uuid":"u","kind":"file","revision":5,"last_changed_rev":4}]})"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Path, "/wc");
  EXPECT_EQ(e->URL, "svn://h/r");
  EXPECT_EQ(e->Kind, "file");
  EXPECT_EQ(e->Revision, 5);
  EXPECT_EQ(e->LastChangedRev, 4);
}

}  // namespace
}  // namespace torvex::client

#include "pkg/client/cli_code.hpp"

namespace torvex::client {
namespace {

// Only an E code matches. The number is captured without its letter, and a W warning is passed
// over.
TEST(CliCodePattern, ReadsNumberAndMessage) {
  std::string code, message;
  ASSERT_TRUE(re2::RE2::PartialMatch("svn: E170013: Unable to connect", cliCodePattern(), &code, &message));
  EXPECT_EQ(code, "170013");
  EXPECT_EQ(message, "Unable to connect");
  EXPECT_FALSE(re2::RE2::PartialMatch("svn: warning: W160013: gone", cliCodePattern()));
  // Both calls yield the same object, so the pattern is not built anew for each match.
  EXPECT_EQ(&cliCodePattern(), &cliCodePattern());
}

}  // namespace
}  // namespace torvex::client
