/*
 * Turns a posted form into the list of share objects to pack. The body is read up to its limit,
 * its fields are picked out, and the selection matches them against a projection, trying the whole
 * share first, then a folder, then the ticked ids.
 */
#include "public-shares/web/bundle_form.hpp"

#include <fmt/format.h>

#include <set>

#include "public-shares/listing/tree.hpp"
#include "public-shares/web/archive_names.hpp"
#include "public-shares/web/step_form.hpp"

namespace torvex::publicshares::web {

base::Result<bundleForm> parseBundleForm(std::string_view content_type, std::string_view body,
                                         std::string_view raw_query) {
  base::Result<FormValues> values = parseStepForm(content_type, body, raw_query);
  if (!values) return tl::unexpected(values.error());
  bundleForm form;
  form.All = firstValue(*values, "all");
  form.Folder = firstValue(*values, "folder");
  if (auto it = values->find("object"); it != values->end()) form.Objects = std::move(it->second);
  return form;
}

base::Result<bundleForm> readBundleForm(const base::HTTPRequest& r) {
  base::Result<std::string> body = base::ReadBody(r, kMaxBundleForm);
  if (!body) return tl::unexpected(body.error());
  return parseBundleForm(r.header.Get("Content-Type"), *body, r.raw_query);
}

bundleSelection selectBundleObjects(const bundleForm& form, const channel::Projection& projection) {
  bundleSelection out;
  // Only the exact value "1" counts; "yes" falls through to the other fields.
  if (form.All == "1") {
    out.Objects = projection.Objects;
    out.BaseName = safeArchivePart(projection.Slug);
    out.OK = true;
    return out;
  }
  if (!form.Folder.empty()) {
    const std::vector<std::string> parts = listing::listingPathParts(form.Folder);
    // The closing slash keeps folder "a" from taking "ab/two.txt".
    const std::string prefix = fmt::format("{}/", fmt::join(parts, "/"));
    for (const channel::PublicObject& o : projection.Objects) {
      if (objectDisplayPath(o).starts_with(prefix)) out.Objects.push_back(o);
    }
    out.BaseName = safeArchivePart(parts.back());
    out.OK = !out.Objects.empty();
    return out;
  }
  std::set<std::string, std::less<>> wanted;
  for (const std::string& id : form.Objects) {
    if (!id.empty()) wanted.insert(id);
  }
  std::set<std::string, std::less<>> found;
  for (const channel::PublicObject& o : projection.Objects) {
    // insert reports false for an id already taken, so of two objects with the same id the first
    // is kept.
    if (wanted.contains(o.PublicID) && found.insert(o.PublicID).second) out.Objects.push_back(o);
  }
  out.BaseName = safeArchivePart(projection.Slug) + "-wybrane";
  // `found` holds only wanted ids, so equal sizes mean that none is missing. Ticking id-root and
  // an unknown id gives 1 against 2, which is not ok.
  out.OK = !found.empty() && found.size() == wanted.size();
  return out;
}

}  // namespace torvex::publicshares::web
