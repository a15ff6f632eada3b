#include "public-shares/listing/tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/url.hpp"
#include "public-shares/listing/file_type.hpp"
#include "public-shares/listing/order.hpp"
#include "public-shares/listing/size.hpp"

namespace torvex::publicshares::listing {
namespace {

constexpr std::string_view kFallbackIcon = "document";

listingFile fileRow(std::string name, std::string_view visit_token, bool bundle,
                    const channel::Projection& projection, const channel::PublicObject& object,
                    const ListingIcons& icons) {
  FileType type = listingFileType(name);
  listingFile row;
  row.URL = fmt::format("/{}/{}/get/{}?v={}", base::PathEscape(projection.Alias),
                        base::PathEscape(projection.Slug), base::PathEscape(object.PublicID),
                        base::QueryEscape(visit_token));
  row.Name = std::move(name);
  row.Type = std::move(type.Name);
  row.SizeKnown = object.Size.has_value();
  if (object.Size)
    row.Size =
        formatListingSize(static_cast<std::uint64_t>(std::max<std::int64_t>(*object.Size, 0)));
  row.PublicID = object.PublicID;
  row.Icon = icons.html(type.IconClass);
  row.IconClass = std::move(type.IconClass);
  row.BundleEnabled = bundle;
  return row;
}

}  // namespace

std::string ListingIcons::html(std::string_view name) const {
  auto it = ByName.find(name);
  if (it == ByName.end()) it = ByName.find(kFallbackIcon);
  return it == ByName.end() ? std::string() : it->second;
}

std::vector<std::string> listingPathParts(std::string_view display_name) {
  std::vector<std::string> parts;
  std::string_view rest = display_name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) parts.emplace_back(display_name);
  return parts;
}

listingDirectory freezeListingTree(const listingTreeBuilder& builder, bool bundle,
                                   const ListingIcons& icons) {
  listingDirectory dir;
  dir.Name = builder.name;
  dir.Path = builder.path;
  dir.BundleEnabled = bundle;
  dir.FolderIcon = icons.FolderIcon;
  dir.DownloadIcon = icons.html("download");
  dir.Files = builder.files;
  dir.Directories.reserve(builder.directories.size());
  for (const auto& [name, child] : builder.directories) {
    dir.Directories.push_back(freezeListingTree(*child, bundle, icons));
  }
  const auto by_name = [](const auto& a, const auto& b) { return listingLess(a.Name, b.Name); };
  std::stable_sort(dir.Files.begin(), dir.Files.end(), by_name);
  std::stable_sort(dir.Directories.begin(), dir.Directories.end(), by_name);
  return dir;
}

listingDirectory buildListingTree(std::string_view visit_token, bool bundle,
                                  const channel::Projection& projection,
                                  const ListingIcons& icons) {
  listingTreeBuilder root;
  for (const channel::PublicObject& object : projection.Objects) {
    std::vector<std::string> parts = listingPathParts(object.DisplayName);
    listingTreeBuilder* at = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      std::unique_ptr<listingTreeBuilder>& child = at->directories[parts[i]];
      if (!child) {
        child = std::make_unique<listingTreeBuilder>();
        child->name = parts[i];
        child->path = at->path.empty() ? parts[i] : at->path + "/" + parts[i];
      }
      at = child.get();
    }
    at->files.push_back(
        fileRow(std::move(parts.back()), visit_token, bundle, projection, object, icons));
  }
  return freezeListingTree(root, bundle, icons);
}

}  // namespace torvex::publicshares::listing
