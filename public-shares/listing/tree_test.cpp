/*
 * Checks how display names become folders and rows, first through the splitting alone and then
 * through whole trees. The large case feeds one projection with differently written paths, a
 * missing size and characters that need escaping, then reads the tree from the root down. A second
 * case covers the bundle flag when it is off, and an empty projection.
 */
#include "public-shares/listing/tree.hpp"

#include <gtest/gtest.h>

namespace torvex::publicshares::listing {
namespace {

TEST(ListingPathParts, Splitting) {
  using Parts = std::vector<std::string>;
  struct Case {
    const char* name;
    Parts want;
  };
  // "///" and "./.." leave no usable part and come back whole, while "..." is an ordinary name
  // because only exactly "." and ".." are dropped.
  const Case cases[] = {
      {"a/b.txt", {"a", "b.txt"}},
      {"a//b.txt", {"a", "b.txt"}},
      {"./a/../b.txt", {"a", "b.txt"}},
      {"/a/b/", {"a", "b"}},
      {"b.txt", {"b.txt"}},
      {"///", {"///"}},
      {"./..", {"./.."}},
      {"...", {"..."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listingPathParts(c.name), c.want) << c.name;
  }
}

channel::PublicObject object(std::string id, std::string name,
                             std::optional<std::int64_t> size = 1) {
  return {std::move(id), std::move(name), size};
}

// Joining the public ID to the name makes the order of rows with equal names visible.
std::vector<std::string> names(const std::vector<listingFile>& files) {
  std::vector<std::string> out;
  for (const listingFile& f : files) out.push_back(f.Name + "#" + f.PublicID);
  return out;
}

TEST(BuildListingTree, FoldersFilesAndRows) {
  channel::Projection p;
  p.Alias = "acme co";
  p.Slug = "q&a";
  // Objects 1, 3 and 4 spell their paths differently but all reduce to "b.txt" in folder "a".
  p.Objects = {
      object("id00000000000001", "a/b.txt"),   object("id00000000000002", "zeta.pdf", std::nullopt),
      object("id00000000000003", "a//b.txt"),  object("id00000000000004", "./a/../b.txt"),
      object("id00000000000005", "///"),       object("id00000000000006", "Żaglówki/x"),
      object("id00000000000007", "zz/y"),      object("id00000000000008", "a/c/deep.PDF", 1536),
      object("id00000000000009", "Alpha.txt"),
  };
  const listingDirectory root = buildListingTree("tok+/=", true, p);
  EXPECT_EQ(root.Name, "");
  EXPECT_EQ(root.Path, "");
  // ASSERT ends the test on a wrong count, so the indexing below cannot run past the vector.
  ASSERT_EQ(root.Directories.size(), 3u);
  EXPECT_EQ(root.Directories[0].Name, "a");
  EXPECT_EQ(root.Directories[1].Name, "zz");
  EXPECT_EQ(root.Directories[2].Name, "Żaglówki");
  EXPECT_EQ(names(root.Files),
            (std::vector<std::string>{"///#id00000000000005", "Alpha.txt#id00000000000009",
                                      "zeta.pdf#id00000000000002"}));

  const listingDirectory& a = root.Directories[0];
  EXPECT_EQ(a.Path, "a");
  // Equal names must stay in projection order, which an unstable sort would not guarantee.
  EXPECT_EQ(names(a.Files),
            (std::vector<std::string>{"b.txt#id00000000000001", "b.txt#id00000000000003",
                                      "b.txt#id00000000000004"}));
  ASSERT_EQ(a.Directories.size(), 1u);
  EXPECT_EQ(a.Directories[0].Path, "a/c");
  EXPECT_TRUE(a.BundleEnabled);

  // 1536 bytes is 1.5 KB, and the upper-case ending still has to find the PDF type.
  const listingFile& deep = a.Directories[0].Files.at(0);
  EXPECT_EQ(deep.Name, "deep.PDF");
  EXPECT_EQ(deep.Type, "Dokument PDF");
  EXPECT_EQ(deep.IconClass, "pdf");
  EXPECT_EQ(deep.Size, "1.5 KB");
  EXPECT_TRUE(deep.SizeKnown);
  EXPECT_TRUE(deep.BundleEnabled);
  // The escaping differs by position: in the path a space becomes %20 and "&" stays, while in the
  // query "+", "/" and "=" must all be encoded for the token to survive.
  EXPECT_EQ(deep.URL, "/acme%20co/q&a/get/id00000000000008?v=tok%2B%2F%3D");

  const listingFile& slashes = root.Files[0];
  EXPECT_EQ(slashes.Type, "Plik");
  EXPECT_EQ(slashes.IconClass, "document");

  const listingFile& unknown = root.Files[2];
  EXPECT_FALSE(unknown.SizeKnown);
  EXPECT_EQ(unknown.Size, "");
}

// The flag is handed down to every level, so it is checked on the root, a subfolder and a file.
TEST(BuildListingTree, WithoutBundles) {
  channel::Projection p;
  p.Alias = "acme";
  p.Slug = "s";
  p.Objects = {object("id00000000000001", "d/f.zip")};
  const listingDirectory root = buildListingTree("t", false, p);
  EXPECT_FALSE(root.BundleEnabled);
  ASSERT_EQ(root.Directories.size(), 1u);
  EXPECT_FALSE(root.Directories[0].BundleEnabled);
  ASSERT_EQ(root.Directories[0].Files.size(), 1u);
  EXPECT_FALSE(root.Directories[0].Files[0].BundleEnabled);
  EXPECT_TRUE(buildListingTree("t", false, channel::Projection{}).Files.empty());
}

}  // namespace
}  // namespace torvex::publicshares::listing
