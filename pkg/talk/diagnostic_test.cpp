/*
 * Pins the exact text of diagnostics for wrapped, joined, unlabelled and successful errors,
 * through both the formatter and the stream writer.
 */
#include "pkg/talk/diagnostic.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace torvex::talk {
namespace {

const base::Error kBusy = base::Error::New("lock is busy");

TEST(Diagnostic, LabelColonBlankErrorText) {
  std::ostringstream err;
  // wrap puts its text in front of the error, so the label, the step and the cause read from left
  // to right.
  WriteDiagnostic(err, "torvex-worker", kBusy.wrap("take .worker.lock"));
  EXPECT_EQ(err.str(), "torvex-worker: take .worker.lock: lock is busy\n");
}

TEST(Diagnostic, JoinedErrorContinuesOnePerLine) {
  // The empty error in the middle adds no line: three entries give two lines.
  base::Error joined = base::Error::Join(
      {base::Error::New("first failed"), {}, base::Error::New("second failed").wrap("step")});
  EXPECT_EQ(DiagnosticLine("repair", joined), "repair: first failed\nstep: second failed\n");
  // Wrapped after joining: the step stays on the first line only.
  EXPECT_EQ(DiagnosticLine("torvex-admin", joined.wrap("start-up")),
            "torvex-admin: start-up: first failed\nstep: second failed\n");
}

TEST(Diagnostic, NoLabelAndSuccess) {
  EXPECT_EQ(DiagnosticLine("", kBusy), "lock is busy\n");
  std::ostringstream err;
  // A default-constructed Error counts as success, so not even the label is written.
  WriteDiagnostic(err, "torvex-worker", base::Error());
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace torvex::talk
