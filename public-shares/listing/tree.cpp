/*
 * Turns the flat object list of a projection into nested, sorted folders with ready-to-show file
 * rows. Each display name is split into parts; all but the last walk or create builder folders,
 * and the last names the row. Once every object is placed, the builders are copied recursively
 * into plain directory values and sorted. Rows are added in projection order, which decides
 * between equal names.
 */
#include "public-shares/listing/tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "public-shares/listing/file_type.hpp"
#include "public-shares/listing/order.hpp"
#include "public-shares/listing/size.hpp"

namespace torvex::publicshares::listing {
namespace {

listingFile fileRow(std::string name, std::string_view visit_token, bool bundle,
                    const channel::Projection& projection, const channel::PublicObject& object) {
  // The type is derived while `name` still holds its text; it is moved into the row below.
  FileType type = listingFileType(name);
  listingFile row;
  row.URL = fmt::format("/{}/{}/get/{}?v={}", base::PathEscape(projection.Alias),
                        base::PathEscape(projection.Slug), base::PathEscape(object.PublicID),
                        base::QueryEscape(visit_token));
  row.Name = std::move(name);
  row.Type = std::move(type.Name);
  row.SizeKnown = object.Size.has_value();
  if (object.Size) {
    row.Size =
        formatListingSize(static_cast<std::uint64_t>(std::max<std::int64_t>(*object.Size, 0)));
  }
  row.PublicID = object.PublicID;
  row.IconClass = std::move(type.IconClass);
  row.BundleEnabled = bundle;
  return row;
}

// A stable sort by listingLess that lower-cases each name once.
template <class Item>
void sortByName(std::vector<Item>& items) {
  // The keys point into `items`, so that vector must not change until the sort is done. The
  // comparison also reads Name through the pointers, which is why rows are moved out only
  // afterwards.
  std::vector<std::pair<std::string, Item*>> keyed;
  keyed.reserve(items.size());
  for (Item& item : items) keyed.emplace_back(base::ToLower(item.Name), &item);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return listingLessLowered(a.first, a.second->Name, b.first, b.second->Name);
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (auto& [key, item] : keyed) sorted.push_back(std::move(*item));
  items = std::move(sorted);
}

}  // namespace

std::vector<std::string> listingPathParts(std::string_view display_name) {
  std::vector<std::string> parts;
  std::string_view rest = display_name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Dropped parts are not resolved: "./a/../b.txt" gives "a" and "b.txt", so ".." does not climb
    // out of "a".
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) parts.emplace_back(display_name);
  return parts;
}

listingDirectory freezeListingTree(const listingTreeBuilder& builder, bool bundle) {
  listingDirectory dir;
  dir.Name = builder.name;
  dir.Path = builder.path;
  dir.BundleEnabled = bundle;
  dir.Files = builder.files;
  dir.Directories.reserve(builder.directories.size());
  // The map yields children in plain key order; listing order comes from the sort below, after
  // each child has been frozen with its own contents sorted.
  for (const auto& [name, child] : builder.directories) {
    dir.Directories.push_back(freezeListingTree(*child, bundle));
  }
  sortByName(dir.Files);
  sortByName(dir.Directories);
  return dir;
}

listingDirectory buildListingTree(std::string_view visit_token, bool bundle,
                                  const channel::Projection& projection) {
  listingTreeBuilder root;
  for (const channel::PublicObject& object : projection.Objects) {
    std::vector<std::string> parts = listingPathParts(object.DisplayName);
    listingTreeBuilder* at = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // operator[] adds an empty pointer for a new name, so a null child means the folder is seen
      // for the first time. Later objects with the same prefix reuse it.
      std::unique_ptr<listingTreeBuilder>& child = at->directories[parts[i]];
      if (!child) {
        child = std::make_unique<listingTreeBuilder>();
        child->name = parts[i];
        child->path = at->path.empty() ? parts[i] : at->path + "/" + parts[i];
      }
      at = child.get();
    }
    // There is always at least one part, so back() is valid. Files and folders are kept apart, so
    // both may bear the same name.
    at->files.push_back(fileRow(std::move(parts.back()), visit_token, bundle, projection, object));
  }
  return freezeListingTree(root, bundle);
}

}  // namespace torvex::publicshares::listing
