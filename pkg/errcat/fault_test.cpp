/*
 * Checks faults from lookup to use: the entry found for a key, the text built from code, key and
 * cause, the trip through base::Error and back, and ownership of the details. One constant error
 * serves as the sentinel cause that the is() checks look for.
 */
#include "pkg/errcat/fault.hpp"

#include <gtest/gtest.h>

namespace torvex::errcat {
namespace {

const base::Error kCause = base::Error::New("ssh: handshake failed");

TEST(FaultTest, KnownKeyCarriesItsEntryAndUnwrapsToTheCause) {
  // The cause is wrapped once before it goes in, so is() has to pass that layer as well as the
  // fault itself.
  Fault fault = New("auth.failed", {{"detail", "publickey"}}, kCause.wrap("svn cat"));
  EXPECT_EQ(fault.Code, "AUTH-4102");
  EXPECT_EQ(fault.Severity, "ERROR");
  EXPECT_EQ(fault.Hint, "ADMIN_ONLY");
  EXPECT_EQ(fault.Diagnostic, "Authentication failed — check credentials");
  EXPECT_EQ(fault.Error(), "[AUTH-4102] auth.failed: svn cat: ssh: handshake failed");
  EXPECT_TRUE(fault.Unwrap().is(kCause));

  // Carried inside an error and wrapped further, it is still found, and so
  // is its cause.
  base::Error err = fault.ToError().wrap("fetch channel");
  EXPECT_EQ(err.text(), "fetch channel: [AUTH-4102] auth.failed: svn cat: ssh: handshake failed");
  EXPECT_TRUE(err.is(kCause));
  const Fault* found = err.as<Fault>();
  // A null pointer must stop the test here, because the lines below dereference it.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Key, "auth.failed");
  EXPECT_EQ(found->Details.at("detail"), "publickey");
}

TEST(FaultTest, UnknownKeyGetsTheFallbackEntry) {
  Fault fault = New("svn.helper_vanished");
  EXPECT_EQ(fault.Error(), "[SYNC-0000] svn.helper_vanished");
  EXPECT_EQ(fault.Severity, "ERROR");
  EXPECT_EQ(fault.Hint, "RETRY_LOCAL");
  EXPECT_EQ(fault.Diagnostic, "Unexpected error");
  EXPECT_TRUE(fault.Fields.empty());
  EXPECT_FALSE(fault.Unwrap());
  // The catalogue's own SYNC-0000 entry has another key and is not used.
  EXPECT_NE(New("sync.unknown").Key, "svn.helper_vanished");
}

TEST(FaultTest, DetailsAreCopied) {
  std::map<std::string, std::string> details{{"detail", "first"}};
  Fault fault = New("lock.operation_failed", details);
  // Changing a value and adding a key afterwards would both show in the fault if it held a
  // reference.
  details["detail"] = "changed";
  details["extra"] = "x";
  EXPECT_EQ(fault.Details, (std::map<std::string, std::string>{{"detail", "first"}}));
  EXPECT_EQ(fault.Fields, (std::vector<Field>{{"detail", "diagnostic"}}));
}

TEST(FaultTest, ZeroFaultAndCauseOnlyTexts) {
  EXPECT_EQ(Fault{}.Error(), "torvex fault");
  Fault bare;
  // Code and Key stay empty, which drops the bracketed prefix and leaves the cause's text alone.
  bare.Cause = kCause;
  EXPECT_EQ(bare.Error(), "ssh: handshake failed");
  base::Error err = bare.ToError();
  EXPECT_TRUE(err.is(kCause));
  EXPECT_EQ(err.text(), "ssh: handshake failed");
}

}  // namespace
}  // namespace torvex::errcat
