/*
 * Writes small pages through Writer into a recorder and compares the exact bytes. Inner scopes end
 * the Writer before the comparison, because its destructor sends what is still buffered. The cases
 * cover escaping, trusted values, URL schemes, early flushing and a failed write.
 */
#include "public-shares/web/html.hpp"

#include <gtest/gtest.h>

#include "public-shares/web/recorder_testing.hpp"

namespace torvex::publicshares::web::html {
namespace {

TEST(HTMLTest, TextAndAttributesEscapedWhereTheyLand) {
  Recorder w;
  {
    Writer out(w);
    out.markup("<p").attr("title", "a\"b'c<d>&").markup(">").text("<script>&\"'").markup("</p>");
    // The explicit length keeps the NUL, which would otherwise end the string after "x".
    out.text(std::string_view("x\0y", 3));
  }
  EXPECT_EQ(w.body,
            "<p title=\"a&#34;b&#39;c&lt;d&gt;&amp;\">&lt;script&gt;&amp;&#34;&#39;</p>"
            "x\xEF\xBF\xBDy");
}

TEST(HTMLTest, TrustedValuesStandAsTheyAre) {
  Recorder w;
  {
    Writer out(w);
    out.trusted(TrustedMarkup("<svg><path d=\"M0 0\"/></svg>"))
        .style(TrustedStylesheet("a>b{c:\"d\"}"))
        .script(TrustedScript("if(a<b&&c){}"))
        .markup("<img")
        .url("src", TrustedURL("data:image/png;base64,AAAA"))
        .markup(">");
  }
  EXPECT_EQ(w.body,
            "<svg><path d=\"M0 0\"/></svg><style>a>b{c:\"d\"}</style><script>if(a<b&&c){}</script>"
            "<img src=\"data:image/png;base64,AAAA\">");
}

TEST(HTMLTest, OutsideURLsWithUnsafeSchemesAreReplaced) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"/a/b/get/X?v=t", "/a/b/get/X?v=t"},
      {"https://example.org/x", "https://example.org/x"},
      {"HTTP://example.org/", "HTTP://example.org/"},
      {"mailto:a@b", "mailto:a@b"},
      {"javascript:alert(1)", "#ZgotmplZ"},
      {"JavaScript:alert(1)", "#ZgotmplZ"},
      {"data:text/html,x", "#ZgotmplZ"},
      {"a/b:c", "a/b:c"},
      {"?q=x:y", "?q=x:y"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterURL(c.in), c.out) << c.in;
  Recorder w;
  {
    Writer out(w);
    // Filtered before escaping, so the quote vanishes with the rest of the URL.
    out.url("href", "javascript:x\"");
  }
  EXPECT_EQ(w.body, " href=\"#ZgotmplZ\"");
}

TEST(HTMLTest, LargePagesGoOutInPiecesAndAFailedWriteStops) {
  Recorder w;
  {
    Writer out(w);
    // Sixteen bytes a call fill 32 KiB after 2048 calls, so two pieces go out early and the last
    // 14,464 of 80,000 bytes follow from the destructor.
    for (int i = 0; i < 5000; ++i) out.text("0123456789abcdef");
    EXPECT_GT(w.body.size(), 0u) << "nothing passed on before the end";
  }
  EXPECT_EQ(w.body.size(), 5000u * 16);

  Recorder broken;
  // An aborted recorder refuses writes, which gives flush() its error.
  broken.Abort();
  Writer out(broken);
  out.text("x");
  EXPECT_TRUE(out.flush());
  EXPECT_TRUE(out.error());
}

}  // namespace
}  // namespace torvex::publicshares::web::html
