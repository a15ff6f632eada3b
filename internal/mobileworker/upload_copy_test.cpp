/*
 * Checks copyUploadBytes against in-memory sources and sinks: the count it returns, what reaches
 * the sink, and how errors from either side come back. The source hands out small pieces, so the
 * copy has to cope with reads shorter than it asked for.
 */
#include "internal/mobileworker/upload_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/mobileworker/errors.hpp"

namespace torvex::mobileworker {
namespace {

// A source handing out `text` in pieces of at most `piece` bytes, then
// `tail_error` (if any) instead of the end.
base::ByteSource Source(std::string text, std::size_t piece, base::Error tail_error = {}) {
  // The remaining text is shared, so copies of the returned function continue from one position
  // instead of each starting over.
  auto left = std::make_shared<std::string>(std::move(text));
  return [left, piece, tail_error](char* out, std::size_t size) -> base::Result<std::size_t> {
    if (left->empty()) {
      if (tail_error) return base::Fail(tail_error);
      return std::size_t{0};
    }
    const std::size_t n = std::min({size, piece, left->size()});
    std::copy_n(left->data(), n, out);
    left->erase(0, n);
    return n;
  };
}

TEST(CopyUploadBytes, BoundedByTheLimit) {
  struct Case {
    std::string input;
    std::int64_t limit;
    std::int64_t copied;  // -1: errUploadLimit
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"abc", 5, 3},
      {"abcd", 3, -1},
      {"x", 0, -1},
      {"", -1, -1},
      {std::string(200000, 'z'), 200000, 200000},
      {std::string(200001, 'z'), 200000, -1},
  };
  // With pieces of 7001 bytes, 200000 bytes arrive as 28 full pieces and one of 3972. In the
  // 200001 case the last byte is met only by the read past the limit.
  for (const Case& c : cases) {
    std::string sunk;
    base::Result<std::int64_t> got = copyUploadBytes(
        [&](std::string_view bytes) {
          sunk.append(bytes);
          return base::Error();
        },
        Source(c.input, 7001), c.limit);
    if (c.copied < 0) {
      ASSERT_FALSE(got.has_value()) << c.input.size() << "/" << c.limit;
      EXPECT_TRUE(got.error().is(errUploadLimit));
      // Even a refused copy must not have passed more than the limit to the sink; a negative limit
      // counts as zero.
      EXPECT_LE(static_cast<std::int64_t>(sunk.size()), std::max<std::int64_t>(c.limit, 0));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.copied);
      EXPECT_EQ(sunk, c.input);
    }
  }
  // The three bytes fill the limit first, so this error comes from the extra read after the loop
  // and must not pass for the end of the input.
  const base::Error broken = base::Error::New("read: connection reset");
  EXPECT_TRUE(
      copyUploadBytes([](std::string_view) { return base::Error(); }, Source("abc", 2, broken), 3)
          .error()
          .is(broken));
  const base::Error full = base::Error::New("disk full");
  EXPECT_TRUE(copyUploadBytes([&](std::string_view) { return full; }, Source("abc", 2), 3)
                  .error()
                  .is(full));
}

}  // namespace
}  // namespace torvex::mobileworker
