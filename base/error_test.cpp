/*
 * Checks that Error values match by identity and not by text, that wrapping and joining build the
 * expected messages, and that payloads and errno values are still found after a wrap. The Error
 * tests share one file-level sentinel, which they wrap, join and compare against. A separate table
 * checks how quote() escapes control, invisible and ordinary characters.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/quote.hpp"

namespace torvex::base {
namespace {

const Error kSentinel = Error::New("thing is busy");

struct Detail {
  int code;
};

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  // Wrapping a success stays a success, so a caller can wrap a result without testing it first.
  EXPECT_TRUE(e.wrap("step").ok());
  EXPECT_FALSE(e.is(kSentinel));
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error wrapped = kSentinel.wrap("lock").wrap("open store");
  // Each wrap puts its text in front, so the last one applied, "open store", is read first.
  EXPECT_EQ(wrapped.text(), "open store: lock: thing is busy");
  EXPECT_TRUE(wrapped.is(kSentinel));
  // Same text, other identity.
  EXPECT_FALSE(Error::New("thing is busy").is(kSentinel));
  EXPECT_FALSE(kSentinel.is(wrapped));
}

TEST(Error, WrapfPutsCauseWhereFormatSays) {
  Error e = Wrapf(kSentinel, "{} payload: {}", "CREATE_REPOSITORY");
  EXPECT_EQ(e.text(), "CREATE_REPOSITORY payload: thing is busy");
  EXPECT_TRUE(e.is(kSentinel));
  // The cause's text is the last argument; an index puts it first.
  Error front = Wrapf(kSentinel, "{2}: {0} has mode {1:#o}", "/x", 0640);
  // The arguments "/x" and 0640 take indexes 0 and 1, which leaves 2 for the cause.
  EXPECT_EQ(front.text(), "thing is busy: /x has mode 0640");
  EXPECT_TRUE(front.is(kSentinel));
}

TEST(Error, JoinOneLineEachAndKeepsIdentities) {
  Error other = Error::New("second");
  // The empty Error in the middle adds no line: three inputs give two lines of text.
  Error joined = Error::Join({kSentinel.wrap("a"), Error(), other});
  EXPECT_EQ(joined.text(), "a: thing is busy\nsecond");
  EXPECT_TRUE(joined.is(kSentinel));
  EXPECT_TRUE(joined.is(other));
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_TRUE(Error::Join({other}) == other);
}

TEST(Error, TypedPayloadFoundThroughChain) {
  Error e = Error::Typed(Detail{7}, "detail").wrap("outer");
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(e.as<Detail>(), nullptr);
  EXPECT_EQ(e.as<Detail>()->code, 7);
  EXPECT_EQ(kSentinel.as<Detail>(), nullptr);
}

TEST(Error, SystemErrorsWrapCommonSentinels) {
  struct Case {
    int errnum;
    // Several errno values share a sentinel, such as EEXIST and ENOTEMPTY, so the loop also checks
    // that the exact number survives the wrap.
    const Error* sentinel;
  } cases[] = {{ENOENT, &ErrNotExist}, {EEXIST, &ErrExist}, {ENOTEMPTY, &ErrExist},
               {EACCES, &ErrPermission}, {EPERM, &ErrPermission}};
  for (const Case& c : cases) {
    Error e = SystemError("open /x", c.errnum).wrap("read record");
    EXPECT_TRUE(e.is(*c.sentinel)) << c.errnum;
    EXPECT_EQ(ErrnoOf(e), c.errnum);
  }
  Error e = SystemError("open /x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: No such file or directory");
  EXPECT_FALSE(SystemError("read", EIO).is(ErrNotExist));
  EXPECT_EQ(ErrnoOf(kSentinel), 0);
}

TEST(Error, FormatsWithFmt) {
  EXPECT_EQ(fmt::format("x: {}", kSentinel), "x: thing is busy");
  EXPECT_EQ(fmt::format("{:#x}", 31), "0x1f");
}

TEST(Quote, EscapesLikeTheMessageConvention) {
  struct Case {
    // The case with a leading NUL passes an explicit length, because the string would otherwise
    // end at once. "\xff" and "a" are separate literals because a hex escape would take in the a
    // as another digit.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff" "a", R"("\xffa")"},
      {"zażółć", "\"zażółć\""},
      {"\u200b", R"("\u200b")"},          // format character
      {"\u00a0", R"("\u00a0")"},          // no-break space is not printable
      {"\U0001F600", "\"\U0001F600\""},  // emoji is a symbol
      {"\U000E0001", R"("\U000e0001")"},  // language tag
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace torvex::base
