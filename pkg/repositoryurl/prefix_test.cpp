/*
 * Checks how a repository URL prefix is joined with an id, and which error a refused input yields.
 * Accepted input must give the plain concatenation; refusals are compared by error identity, by
 * message text, or by both. The rule table calls ValidatePrefix directly, while the last two
 * checks go through Build to show that the same errors reach its callers.
 */
#include "pkg/repositoryurl/prefix.hpp"

#include <gtest/gtest.h>

namespace torvex::repositoryurl {
namespace {

constexpr std::string_view kId = "6f1c2a9e-3b1d-4c7a-9e2f-0a1b2c3d4e5f";

// The result is compared byte for byte, so nothing may be normalised on the way: an upper-case
// scheme keeps its case and "%20" stays escaped.
TEST(BuildTest, JoinsPrefixAndId) {
  for (std::string prefix :
       {"svn+ssh://_torvex-data@files.example.org/repos/",
        "svn+ssh://_torvex-client@files.example.org/", "SVN+SSH://_torvex-data@h/a%20b/",
        "svn+ssh://_torvex-data@[::1]/r/", "svn+ssh://_torvex-data@10.0.0.1/"}) {
    auto url = Build(prefix, kId);
    ASSERT_TRUE(url) << prefix << ": " << url.error().text();
    EXPECT_EQ(*url, prefix + std::string(kId));
  }
}

TEST(BuildTest, RefusesInvalidIds) {
  const std::string prefix = "svn+ssh://_torvex-data@h/repos/";
  // The explicit length 3 keeps the NUL inside the last id; built from the bare literal, the
  // string would end at "a".
  for (const std::string& id : std::vector<std::string>{"", "   ", "\t\n", "a/b", "a\\b", "a?b",
                                                        "a#b", std::string("a\0b", 3)}) {
    auto url = Build(prefix, id);
    ASSERT_FALSE(url) << id;
    EXPECT_TRUE(url.error().is(ErrInvalidRepositoryID));
    EXPECT_EQ(url.error().text(), "repository ID is invalid");
  }
  // The id is checked before the prefix.
  EXPECT_TRUE(Build("bad", "a/b").error().is(ErrInvalidRepositoryID));
}

TEST(ValidatePrefixTest, Rules) {
  const std::string shape =
      "repository URL prefix must be a non-empty restricted svn+ssh URL ending in /";
  const std::string transport =
      "repository URL prefix must use restricted svn+ssh transport without an explicit port";
  // An empty message means the prefix is accepted. Rows such as "?x=/" and "#frag/" end in a slash
  // on purpose: they get past the shape rule, so the transport rule has to stop them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"svn+ssh://_torvex-data@h/repos/", ""},
      {"", shape},
      {"   ", shape},
      {"svn+ssh://_torvex-data@h/repos", shape},
      {" svn+ssh://_torvex-data@h/repos/", shape},
      {"svn+ssh://_torvex-data@h/repos/ ", shape},
      {"svn+ssh://_torvex-data@h/repos/\u00a0", shape},
      {"svn+ssh://_torvex-data@h:22/repos/", transport},
      {"svn+ssh://_torvex-data@h:/repos/", transport},
      {"svn+ssh://_torvex-data@[::1]:22/repos/", transport},
      {"svn+ssh://_torvex-data:secret@h/repos/", transport},
      {"svn+ssh://_torvex-data:@h/repos/", transport},
      {"svn+ssh://root@h/repos/", transport},
      {"svn+ssh://h/repos/", transport},
      {"svn+ssh://%5Ftorvex-data@h/repos/", transport},
      {"svn+ssh://x@_torvex-data@h/repos/", transport},
      {"svn+ssh://_torvex-data@/repos/", transport},
      {"svn+ssh:///repos/", transport},
      {"svn+ssh:_torvex-data@h/repos/", transport},
      {"svn://_torvex-data@h/repos/", transport},
      {"https://_torvex-data@h/repos/", transport},
      {"svn+ssh://_torvex-data@h/repos/?x=/", transport},
      {"svn+ssh://_torvex-data@h/repos/#frag/", transport},
      {"svn+ssh://_torvex-data@h/re\tpos/", transport},
      {"svn+ssh://_torvex-data@h/bad%zz/", transport},
      {"svn+ssh://_torvex-data@h st/repos/", transport},
      {"svn+ssh://_torvex-data@[::1/repos/", transport},
      {"/repos/", transport},
  };
  for (const auto& [prefix, message] : cases) {
    base::Error err = ValidatePrefix(prefix, kSampleRepositoryID);
    EXPECT_EQ(err.text(), message) << prefix;
  }
  // The id is part of the URL that is checked.
  EXPECT_EQ(ValidatePrefix("svn+ssh://_torvex-data@h/", "a%zz").text(), transport);
  // The first prefix has its final slash and fails on the port alone; the second has a valid
  // transport and lacks only the slash.
  EXPECT_TRUE(Build("svn+ssh://_torvex-data@h:22/", kId).error().is(ErrPrefixTransport));
  EXPECT_TRUE(Build("svn+ssh://_torvex-data@h", kId).error().is(ErrPrefixShape));
}

}  // namespace
}  // namespace torvex::repositoryurl
