/*
 * Pins down how helper output becomes an error: which receipts yield entries, which catalogue key
 * wins, the exact texts, and when a failed commit counts as not sent. Most tests are tables that
 * feed made-up standard output and error output to nativeFault and inspect the result. No process
 * is started; the exit status is an ordinary error value.
 */
#include "pkg/client/native_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/errcat/fault.hpp"

namespace torvex::client {
namespace {

// Both arguments are pasted in as raw JSON, so the entries come without the brackets and ok is the
// bare word true or false.
std::string Receipt(const std::string& errors, const std::string& ok = "false") {
  return R"({"schema":"torvex.native-svn/v1","ok":)" + ok + R"(,"errors":[)" + errors + "]}";
}

TEST(ParseNativeErrors, OnlyErrorReceiptsGiveEntries) {
  struct Case {
    const char* name;
    std::string out;
    std::vector<NativeErrorEntry> want;
  };
  // Entries come back in receipt order. The cases that expect none differ from a good receipt in
  // one respect each, or are no receipt at all, and an empty list is the sole sign of it.
  const Case cases[] = {
      {"receipt", Receipt(R"({"code":155004,"message":"busy"},{"code":170013,"message":"x"})"),
       {{155004, "busy"}, {170013, "x"}}},
      {"other members ignored",
       R"({"schema":"torvex.native-svn/v1","ok":false,"verb":"cat","errors":[{"code":1,"message":"m","extra":2}]})",
       {{1, "m"}}},
      {"ok receipt", Receipt(R"({"code":1,"message":"m"})", "true"), {}},
      {"other schema", R"({"schema":"torvex.native-svn/v2","ok":false,"errors":[{"code":1,"message":"m"}]})", {}},
      {"not JSON", "svn: E170013: Unable to connect", {}},
      {"trailing data", Receipt(R"({"code":1,"message":"m"})") + " x", {}},
      {"code not an integer", Receipt(R"({"code":"1","message":"m"})"), {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseNativeErrors(c.out), c.want);
  }
}

// The catalogue key a failure maps to, or "" for a plain NativeFailure.
std::string KeyOf(const base::Error& err) {
  // Looks for a fault in the error; a plain NativeFailure has none and gives the empty key.
  const errcat::Fault* f = err.as<errcat::Fault>();
  return f ? f->Key : "";
}

TEST(NativeFault, MappingOrder) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::string key;
    std::string native_code;
  };
  // The wrapper 170013 is put both after and before a specific code, and loses both times. It
  // gives the key only when the other code, here 1, is in neither table. An empty key stands for
  // no fault, and an empty native_code for a detail that must be absent.
  const Case cases[] = {
      {"specific beats wrapper regardless of position",
       Receipt(R"({"code":155004,"message":"a"},{"code":170013,"message":"b"})"), "",
       "sync.working_copy_busy", "E155004"},
      {"last specific wins", Receipt(R"({"code":170013,"message":"a"},{"code":210002,"message":"b"})"),
       "", "net.connection_dropped", "E210002"},
      {"two specific: the later", Receipt(R"({"code":165001,"message":"a"},{"code":170001,"message":"b"})"),
       "", "auth.failed", "E170001"},
      {"wrapper alone", Receipt(R"({"code":1,"message":"a"},{"code":170013,"message":"b"})"), "",
       "net.unreachable", "E170013"},
      {"lock", Receipt(R"({"code":160039,"message":"a"})"), "", "lock.operation_failed", "E160039"},
      {"not versioned", Receipt(R"({"code":200009,"message":"a"})"), "", "commit.not_versioned",
       "E200009"},
      {"refused key before codes", Receipt(R"({"code":155004,"message":"a"})"),
       "ssh: PERMISSION DENIED (PUBLICKEY).", "auth.failed", ""},
      {"unknown codes stay a failure", Receipt(R"({"code":1,"message":"a"})"), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = nativeFault("cat", base::Error::New("exit status 1"), false, c.out, c.err);
    ASSERT_TRUE(err);
    EXPECT_EQ(KeyOf(err), c.key);
    // The failure must be reachable in every case, directly or as the cause of a fault.
    ASSERT_NE(err.as<NativeFailure>(), nullptr);
    if (const errcat::Fault* f = err.as<errcat::Fault>()) {
      EXPECT_EQ(f->Details.at("detail"), err.as<NativeFailure>()->Error());
      // In this table that is the refused key, which is recognised without looking at any code.
      if (c.native_code.empty()) {
        EXPECT_FALSE(f->Details.contains("native_code"));
      } else {
        EXPECT_EQ(f->Details.at("native_code"), c.native_code);
      }
      // The text is rebuilt from the fault's own fields, so the table need not repeat the
      // catalogue's codes.
      EXPECT_EQ(err.text(), "[" + f->Code + "] " + f->Key + ": " + f->Cause.text());
    }
  }
}

TEST(NativeFault, FaultKeepsTheCatalogueEntry) {
  const base::Error err =
      nativeFault("update", {}, false, Receipt(R"({"code":210002,"message":"dropped"})"), "");
  const errcat::Fault* f = err.as<errcat::Fault>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "NET-4008");
  EXPECT_EQ(f->Hint, "RETRY_BACKOFF");
  EXPECT_EQ(err.text(), "[NET-4008] net.connection_dropped: native SVN \"update\": E210002: dropped");
}

TEST(NativeFailure, Texts) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    bool with_exit;
    bool truncated;
    std::string want;
  };
  // The error output is trimmed and quoted when there are entries, but shown as it came, less the
  // last line feeds, when there are none. In the truncation-only case both the exit status and the
  // "e" are missing from the text. Without a process error the colon after "failed" goes too.
  const Case cases[] = {
      {"entries with process and stderr",
       Receipt(R"({"code":1,"message":"one"},{"code":2,"message":"two"})"), "  bad \"x\"\n", true,
       false, "native SVN \"cat\": E1: one; E2: two; process: exit status 1; stderr: \"bad \\\"x\\\"\""},
      {"entries and truncation", Receipt(R"({"code":1,"message":"one"})"), "", false, true,
       "native SVN \"cat\": E1: one; output truncated"},
      {"no receipt, process error", "out\n", "err\n\n", true, false,
       "native SVN \"cat\" failed: exit status 1\nout\n\nerr"},
      {"nothing but truncation", "", "e", true, true, "native SVN \"cat\": output truncated"},
      {"neither", "o", "", false, false, "native SVN \"cat\" failed\no"},
  };
  const base::Error exit = base::Error::New("exit status 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = nativeFault("cat", c.with_exit ? exit : base::Error(), c.truncated, c.out, c.err);
    // Codes 1 and 2 are in no table, so the texts below are those of the failure itself, without a
    // fault's prefix.
    EXPECT_EQ(KeyOf(err), "");
    EXPECT_EQ(err.text(), c.want);
    // The process error stays in the chain even where the text leaves it out, as in the
    // truncation-only case.
    EXPECT_EQ(err.is(exit), c.with_exit);
  }
}

TEST(NativeFailure, CommitNotSentOnlyThroughTheFirstEntry) {
  const base::Error exit = base::Error::New("exit status 1");
  const base::Error first =
      nativeFault("commit", exit, false, Receipt(R"({"code":1,"message":"torvex.commit-not-sent"})"), "");
  // Both must hold at once: the marker is joined to the process error and does not replace it.
  EXPECT_TRUE(first.is(ErrCommitNotSent));
  EXPECT_TRUE(first.is(exit));
  ASSERT_NE(first.as<NativeFailure>(), nullptr);
  EXPECT_TRUE(first.as<NativeFailure>()->Is(ErrCommitNotSent));
  // Is on the failure answers for the marker alone; the process error is found by walking the
  // chain, as the check on the whole error above does.
  EXPECT_FALSE(first.as<NativeFailure>()->Is(exit));

  // Through a fault: the failure is its cause.
  const base::Error fault = nativeFault(
      "commit", exit, false,
      Receipt(R"({"code":1,"message":"torvex.commit-not-sent"},{"code":165001,"message":"hook"})"), "");
  // Code 1 is unknown, so the second entry picks the key, while the marker is still read from the
  // first.
  EXPECT_EQ(KeyOf(fault), "commit.failed");
  EXPECT_TRUE(fault.is(ErrCommitNotSent));

  // The same marker one place later does not count.
  const base::Error second = nativeFault(
      "commit", exit, false,
      Receipt(R"({"code":1,"message":"x"},{"code":2,"message":"torvex.commit-not-sent"})"), "");
  EXPECT_FALSE(second.is(ErrCommitNotSent));
  // With empty standard output there are no entries, so the marker text in the error output has no
  // effect.
  EXPECT_FALSE(nativeFault("commit", exit, false, "", "torvex.commit-not-sent").is(ErrCommitNotSent));
}

}  // namespace
}  // namespace torvex::client
