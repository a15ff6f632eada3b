/*
 * Builds error values as shared nodes and searches the tree they form. A null node is success, and
 * the node's address is the error's identity. Causes are attached only to a node just created, so
 * the tree has no cycles and the recursive searches end.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace torvex::base {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");

namespace {
// Let text() and causes() return references even for success, which has no node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrapping(const Error& cause, std::string text) {
  Error e = New(std::move(text));
  // An empty cause is left out, so the searches never meet a success inside the tree.
  if (cause) e.node_->causes.push_back(cause);
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  // A lone failure is returned as it is and keeps its identity and payload.
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const Error& e : kept) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  Error joined = New(std::move(text));
  joined.node_->causes = std::move(kept);
  return joined;
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

Error Error::wrap(std::string_view step) const {
  // Wrapping success gives success, so callers need not test first.
  if (!node_) return {};
  std::string text(step);
  text += ": ";
  text += node_->text;
  return Wrapping(*this, std::move(text));
}

bool Error::is(const Error& target) const {
  // With an empty side, only two successes match.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.is(target)) return true;
  }
  return false;
}

const void* Error::find_payload(std::type_index type) const {
  if (!node_) return nullptr;
  // The outermost match wins, then causes in order; the type must be exact, not a base class. The
  // node owns the result.
  if (node_->payload && node_->payload_type == type) return node_->payload.get();
  for (const Error& c : node_->causes) {
    if (const void* p = c.find_payload(type)) return p;
  }
  return nullptr;
}

Error SystemError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  Error cause;
  switch (errnum) {
    case ENOENT:
      cause = ErrNotExist;
      break;
    case EEXIST:
    case ENOTEMPTY:
      cause = ErrExist;
      break;
    case EACCES:
    case EPERM:
      cause = ErrPermission;
      break;
    default:
      break;
  }
  // An unlisted errno leaves the cause empty but still carries its number.
  return Error::Typed(SysErrno{errnum}, std::move(text), cause);
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = err.as<SysErrno>();
  return e ? e->code : 0;
}

}  // namespace torvex::base
