/*
 * Compares a realm's links with the versions a client says it holds. Build checks the request,
 * then walks the items once: each gets a digest that goes into `versions`, and an item whose
 * digest is absent from `request.known` or differs there also goes into `changes`. A known id
 * without an item appears in neither, which is how a client can tell that a link is gone.
 */
#include "pkg/publicstate/build.hpp"

#include <algorithm>

#include "base/hash.hpp"

namespace torvex::publicstate {
namespace {

const base::Error errTooManyLinks = base::Error::New("too many public links");
const base::Error errIdentity = base::Error::New("invalid public link identity");
const base::Error errDuplicate = base::Error::New("duplicate public link identity");

// The member names are part of the digested text, so renaming one changes every version.
struct versionRecord {
  Binding binding;
  Item item;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("Binding", &versionRecord::binding),
                      Member("Item", &versionRecord::item)};
  }
};

template <class T>
base::Result<std::string> digest(const T& value) {
  base::Result<std::string> text = base::json::EncodeCompact(value);
  if (!text) return base::Fail(text.error());
  return base::Sha256Hex(*text);
}

}  // namespace

base::Result<std::string> knownBase(const std::map<std::string, std::string>& known) {
  return digest(known);
}

// `item` is a copy, so clearing the message leaves the caller's item whole. Build still sends the
// message in `changes`, but a new message alone does not cause a change.
base::Result<std::string> itemVersion(const Binding& binding, Item item) {
  item.share.invitation_message.clear();
  return digest(versionRecord{binding, std::move(item)});
}

base::Result<Response> Build(const Binding& binding, const Request& request,
                             const std::vector<Item>& items) {
  if (base::Error err = validateRequest(request)) return base::Fail(err);
  Response response;
  response.schema = std::string(kSchema);
  response.binding = binding;
  response.complete = true;
  base::Result<std::string> base = knownBase(request.known);
  if (!base) return base::Fail(base.error());
  response.base = std::move(*base);
  if (items.size() > kMaxItems) return base::Fail(errTooManyLinks);
  for (const Item& item : items) {
    if (!validID(item.share.channel_id) || !validID(item.share.repo_id)) {
      return base::Fail(errIdentity);
    }
    // A repeated channel id fails the whole answer, even when both items are equal.
    if (response.versions.contains(item.share.channel_id)) return base::Fail(errDuplicate);
    base::Result<std::string> version = itemVersion(binding, item);
    if (!version) return base::Fail(version.error());
    auto known = request.known.find(item.share.channel_id);
    if (known == request.known.end() || known->second != *version) {
      response.changes.push_back(item);
    }
    response.versions.emplace(item.share.channel_id, std::move(*version));
  }
  // Channel ids are unique by now, so the result does not depend on the order of `items`.
  std::stable_sort(response.changes.begin(), response.changes.end(),
                   [](const Item& a, const Item& b) { return a.share.channel_id < b.share.channel_id; });
  return response;
}

}  // namespace torvex::publicstate
