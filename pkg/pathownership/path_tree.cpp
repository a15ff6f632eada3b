#include "pkg/pathownership/path_tree.hpp"

#include <random>
#include <utility>

namespace torvex::pathownership {
namespace {

// A treap stays balanced whatever the paths are as long as the priorities
// are random and independent of them: paths come from the repository's
// committers, so a priority derived from the path could be steered.
std::uint64_t next_priority() {
  thread_local std::uint64_t state =
      (std::uint64_t{std::random_device{}()} << 32) ^ std::uint64_t{std::random_device{}()};
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

PathTree::Ptr PathTree::make(std::shared_ptr<const Item> item, Ptr left, Ptr right,
                             std::uint64_t priority) {
  auto node = std::make_shared<Node>();
  node->size = 1 + (left ? left->size : 0) + (right ? right->size : 0);
  node->item = std::move(item);
  node->left = std::move(left);
  node->right = std::move(right);
  node->priority = priority;
  return node;
}

const Object* PathTree::find(std::string_view path) const {
  const Node* t = root_.get();
  while (t) {
    const std::string_view key = t->item->path;
    if (path == key) return &t->item->object;
    t = path < key ? t->left.get() : t->right.get();
  }
  return nullptr;
}

void PathTree::assign(std::string_view path, Object object) {
  auto item = std::make_shared<const Item>(Item{std::string(path), std::move(object)});
  if (find(path)) {
    replace(root_, std::move(item));
  } else {
    insert(root_, std::move(item), next_priority());
  }
}

// The node `t` points to, made `t`'s alone first when another tree shares
// it. A node only this tree reaches is changed in place, so a revision that
// touches many paths copies each shared node once, not once per path.
PathTree::Node& PathTree::own(Ptr& t) {
  if (t.use_count() != 1) t = std::make_shared<Node>(*t);
  return *t;
}

// `item`'s path is in `t`.
void PathTree::replace(Ptr& t, std::shared_ptr<const Item> item) {
  Node& n = own(t);
  const std::string_view key = n.item->path;
  if (item->path == key) {
    n.item = std::move(item);
  } else {
    Ptr& next = item->path < key ? n.left : n.right;
    replace(next, std::move(item));
  }
}

// `item`'s path is not in `t`.
void PathTree::insert(Ptr& t, std::shared_ptr<const Item> item, std::uint64_t priority) {
  if (!t || priority > t->priority) {
    auto [left, right] = split(t, item->path);
    t = make(std::move(item), std::move(left), std::move(right), priority);
    return;
  }
  Node& n = own(t);
  ++n.size;
  Ptr& next = item->path < n.item->path ? n.left : n.right;
  insert(next, std::move(item), priority);
}

// Paths before `key` and the others. A side left whole is returned as it
// was, not copied.
std::pair<PathTree::Ptr, PathTree::Ptr> PathTree::split(const Ptr& t, std::string_view key) {
  if (!t) return {};
  if (std::string_view(t->item->path) < key) {
    auto [left, right] = split(t->right, key);
    if (!right) return {t, nullptr};
    return {make(t->item, t->left, std::move(left), t->priority), std::move(right)};
  }
  auto [left, right] = split(t->left, key);
  if (!left) return {nullptr, t};
  return {std::move(left), make(t->item, std::move(right), t->right, t->priority)};
}

// Every path of `a` sorts before every path of `b`.
PathTree::Ptr PathTree::merge(const Ptr& a, const Ptr& b) {
  if (!a) return b;
  if (!b) return a;
  if (a->priority > b->priority) return make(a->item, a->left, merge(a->right, b), a->priority);
  return make(b->item, merge(a, b->left), b->right, b->priority);
}

// Removes the paths in [lo, hi); `t` itself when none is there.
PathTree::Ptr PathTree::erase_range(const Ptr& t, std::string_view lo, std::string_view hi) {
  if (!t) return t;
  const std::string_view key = t->item->path;
  if (key < lo) {
    Ptr right = erase_range(t->right, lo, hi);
    return right == t->right ? t : make(t->item, t->left, std::move(right), t->priority);
  }
  if (key >= hi) {
    Ptr left = erase_range(t->left, lo, hi);
    return left == t->left ? t : make(t->item, std::move(left), t->right, t->priority);
  }
  return merge(split(t->left, lo).first, split(t->right, hi).second);
}

void PathTree::erase_under(std::string_view parent) {
  if (parent == "/") {
    root_.reset();
    return;
  }
  const std::string own(parent);
  // The path itself is [p, p + NUL); below it is [p + "/", p + "0").
  root_ = erase_range(root_, own, own + '\0');
  root_ = erase_range(root_, own + '/', own + '0');
}

}  // namespace torvex::pathownership
