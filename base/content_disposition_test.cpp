/*
 * Checks the writer against exact header text and against Python's email package, then the parser
 * on handwritten headers and on the writer's own output. The round trips show that the escaping is
 * undone, while the exact strings pin down which form is chosen.
 */
#include "base/content_disposition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tool_testing.hpp"

namespace torvex::base {
namespace {

TEST(ContentDispositionTest, Forms) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The space forces quoting in the second case. A tab stays literal inside quotes, but a newline
  // needs the extended form although it is ASCII. In the last case the "ü" selects that form, and
  // then ' * and % must be escaped too.
  const std::vector<Case> cases = {
      {"Raport.pdf", "attachment; filename=Raport.pdf"},
      {"docs/My file.txt", "attachment; filename=\"docs/My file.txt\""},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"tab\there", "attachment; filename=\"tab\there\""},
      {"", "attachment; filename=\"\""},
      {"zażółć gęślą.txt", "attachment; filename*=utf-8''za%C5%BC%C3%B3%C5%82%C4%87%20g%C4%99%C5%9Bl%C4%85.txt"},
      {"a\nb", "attachment; filename*=utf-8''a%0Ab"},
      {"ü'*%.x", "attachment; filename*=utf-8''%C3%BC%27%2A%25.x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition("attachment", c.name), c.want) << c.name;
}

// Python's email package reads each form back to the name (one header
// value a line on its input, one name a line on its output).
TEST(ContentDispositionTest, PythonReadsTheNameBack) {
  // None of these holds a newline, since the script prints one name a line and the comparison
  // relies on that.
  const std::vector<std::string> names = {"Raport.pdf", "docs/My file.txt", "a\"b\\c",
                                          "zażółć gęślą.txt", "ü'*%.x", "spaced  name;=x"};
  std::string input;
  for (const std::string& name : names) input += ContentDisposition("attachment", name) + "\n";
  CommandResult result = testing::RunTool(
      "/usr/bin/python3",
      {"-c",
       "import sys, email.message\n"
       "for line in sys.stdin.read().splitlines():\n"
       "    m = email.message.Message()\n"
       "    m['Content-Disposition'] = line\n"
       "    sys.stdout.write(m.get_filename() + '\\n')\n"},
      input);
  // Checked first so that a Python failure shows its stderr instead of a confusing difference in
  // output.
  ASSERT_TRUE(result.state.success()) << result.stderr_data;
  std::string want;
  for (const std::string& name : names) want += name + "\n";
  EXPECT_EQ(result.stdout_data, want);
}

TEST(DispositionTest, ExtendedValuesWin) {
  // The extended value stands before the plain one, so taking the last would give "z". The closing
  // semicolon also has to be tolerated.
  Result<Disposition> d =
      ParseDisposition("form-data; name=\"a\\\"b\"; filename*=us-ascii'en'x%20y; filename=z;");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Type, "form-data");
  EXPECT_EQ(d->param("name"), "a\"b");
  EXPECT_EQ(d->param("filename"), "x y");
  // Three refusals: a repeated parameter, a quoted string that never closes, and an extended value
  // without its two apostrophes.
  EXPECT_FALSE(ParseDisposition("form-data; name=a; name=b"));
  EXPECT_FALSE(ParseDisposition("form-data; name=\"open"));
  EXPECT_FALSE(ParseDisposition("form-data; filename*=noquotes"));
}

// What the download side writes, the upload side reads back to the name.
TEST(DispositionTest, WrittenFormsReadBack) {
  // Unlike the Python test, this list can include "a\nb", which travels as %0A and needs no line
  // framing.
  for (const std::string name : {"Raport.pdf", "docs/My file.txt", "a\"b\\c", "tab\there", "",
                                 "zażółć gęślą.txt", "a\nb", "ü'*%.x", "spaced  name;=x"}) {
    Result<Disposition> d = ParseDisposition(ContentDisposition("attachment", name));
    ASSERT_TRUE(d) << name << ": " << d.error().text();
    EXPECT_EQ(d->Type, "attachment");
    // Comparing the optional with a string fails on nullopt, so the empty name must come back as a
    // present, empty value.
    EXPECT_EQ(d->param("filename"), name);
  }
}

}  // namespace
}  // namespace torvex::base
