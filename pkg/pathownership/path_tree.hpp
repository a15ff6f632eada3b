// The replay's tree of paths: an ordered map from absolute path to object
// whose copies share every node neither side has changed since, so keeping
// the tree as it stood after a revision costs nothing and a change costs in
// proportion to the paths it touches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/pathownership/snapshot.hpp"

namespace torvex::pathownership {

class PathTree {
 public:
  std::size_t size() const { return root_ ? root_->size : 0; }

  // Null when the path is absent.
  const Object* find(std::string_view path) const;

  // Binds the path, replacing what it held.
  void assign(std::string_view path, Object object);

  // Removes the path and every path below it ("/" removes everything).
  void erase_under(std::string_view parent);

  // Visits the path and every path below it in byte order of the paths,
  // stopping at the first error, which it returns.
  template <class Visit>
  base::Error for_each_under(std::string_view parent, Visit&& visit) const;

  // Visits every path in byte order.
  template <class Visit>
  void for_each(Visit&& visit) const;

 private:
  struct Item {
    std::string path;
    Object object;
  };
  struct Node;
  using Ptr = std::shared_ptr<Node>;
  struct Node {
    std::shared_ptr<const Item> item;
    Ptr left, right;
    std::uint64_t priority = 0;
    std::size_t size = 1;
  };

  static Ptr make(std::shared_ptr<const Item> item, Ptr left, Ptr right, std::uint64_t priority);
  static Node& own(Ptr& t);
  static void replace(Ptr& t, std::shared_ptr<const Item> item);
  static void insert(Ptr& t, std::shared_ptr<const Item> item, std::uint64_t priority);
  static std::pair<Ptr, Ptr> split(const Ptr& t, std::string_view key);
  static Ptr merge(const Ptr& a, const Ptr& b);
  static Ptr erase_range(const Ptr& t, std::string_view lo, std::string_view hi);
  template <class Visit>
  static base::Error visit_all(const Ptr& t, Visit& visit);
  template <class Visit>
  static base::Error visit_range(const Ptr& t, std::string_view lo, std::string_view hi,
                                 Visit& visit);

  Ptr root_;
};

template <class Visit>
base::Error PathTree::visit_all(const Ptr& t, Visit& visit) {
  if (!t) return {};
  if (base::Error err = visit_all(t->left, visit)) return err;
  if (base::Error err = visit(std::string_view(t->item->path), t->item->object)) return err;
  return visit_all(t->right, visit);
}

// Keys in [lo, hi), in order.
template <class Visit>
base::Error PathTree::visit_range(const Ptr& t, std::string_view lo, std::string_view hi,
                                  Visit& visit) {
  if (!t) return {};
  const std::string_view key = t->item->path;
  if (key >= lo) {
    if (base::Error err = visit_range(t->left, lo, hi, visit)) return err;
    if (key >= hi) return {};
    if (base::Error err = visit(key, t->item->object)) return err;
  }
  return visit_range(t->right, lo, hi, visit);
}

template <class Visit>
base::Error PathTree::for_each_under(std::string_view parent, Visit&& visit) const {
  if (parent == "/") return visit_all(root_, visit);
  if (const Object* own = find(parent)) {
    if (base::Error err = visit(parent, *own)) return err;
  }
  // Below "p" means beginning with "p/"; those paths sort from "p/" up to
  // "p0", '0' being the byte after '/'.
  const std::string lo = std::string(parent) + '/';
  const std::string hi = std::string(parent) + '0';
  return visit_range(root_, lo, hi, visit);
}

template <class Visit>
void PathTree::for_each(Visit&& visit) const {
  auto all = [&](std::string_view path, const Object& object) -> base::Error {
    visit(path, object);
    return {};
  };
  (void)for_each_under("/", all);
}

}  // namespace torvex::pathownership
