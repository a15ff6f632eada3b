// What a bundle request asks for: the posted form and the objects of the
// share it selects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::web {

// Largest bundle form body read: room for every ticked id of a large share.
inline constexpr std::size_t kMaxBundleForm = 524288;

struct bundleForm {
  std::string All;                   // "1" for the whole share
  std::string Folder;                // a folder path as the listing shows it
  std::vector<std::string> Objects;  // ticked public ids, as posted
};

// The fields of a body of `content_type` (the first value of `all` and
// `folder`, every `object`); the address's own query is checked but gives
// no fields. A body of another kind posts none.
base::Result<bundleForm> parseBundleForm(std::string_view content_type, std::string_view body,
                                         std::string_view raw_query);

// The form of `r`, its body read up to kMaxBundleForm bytes; a longer one
// is an error.
base::Result<bundleForm> readBundleForm(const base::HTTPRequest& r);

struct bundleSelection {
  std::vector<channel::PublicObject> Objects;  // in projection order
  std::string BaseName;                        // the archive's name without ".zip"
  bool OK = false;
};

// The whole share, one folder or the ticked objects. Not ok for a folder
// that holds nothing, no ticked id, or any ticked id the share lacks.
bundleSelection selectBundleObjects(const bundleForm& form, const channel::Projection& projection);

}  // namespace torvex::publicshares::web
