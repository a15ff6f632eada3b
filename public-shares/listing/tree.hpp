// The folder tree of a share listing, built from the display names of the
// share's objects: folders first, then files, each in listing order. Rows
// name their icon by class; the page layer, which holds the icon set, draws
// it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::listing {

struct listingFile {
  std::string Name;
  std::string Type;
  std::string URL;   // the file's download address, carrying the visit
  std::string Size;  // empty when unknown
  std::string PublicID;
  std::string IconClass;
  bool SizeKnown = false;
  bool BundleEnabled = false;
};

struct listingDirectory {
  std::string Name;
  std::string Path;
  std::vector<listingDirectory> Directories;
  std::vector<listingFile> Files;
  bool BundleEnabled = false;
};

// A folder while the tree is built: children by name, files in the order
// they were added.
struct listingTreeBuilder {
  std::string name;
  std::string path;  // parts from the root joined by "/"
  std::map<std::string, std::unique_ptr<listingTreeBuilder>, std::less<>> directories;
  std::vector<listingFile> files;
};

// The display name split at "/", without empty, "." and ".." parts; a name
// with nothing else is one part, unchanged.
std::vector<std::string> listingPathParts(std::string_view display_name);

// The folder and its subfolders, sorted; rows of equal names keep their order.
listingDirectory freezeListingTree(const listingTreeBuilder& builder, bool bundle);

// Every object of `projection` placed by its display name; file links carry
// `visit_token`.
listingDirectory buildListingTree(std::string_view visit_token, bool bundle,
                                  const channel::Projection& projection);

}  // namespace torvex::publicshares::listing
