// The bundle form, the selection it makes and the entry names. The first
// byte picks the body's length: below 0xFD the rest of the input is the
// body; 0xFD, 0xFE and 0xFF pad it with one long field to the form limit
// minus 1, the limit and the limit plus 1 (rare, for they are slow). A body over the limit is never read, a
// selection holds only objects of the share in its order, each once, and
// every entry name is valid UTF-8, relative, without empty, "." or ".."
// parts or unsafe characters, and unique in lower case within a bundle.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "public-shares/web/archive_names.hpp"
#include "public-shares/web/bundle_form.hpp"

namespace {

namespace base = torvex::base;
namespace channel = torvex::publicshares::channel;
namespace web = torvex::publicshares::web;
using torvex::fuzz::check;

const channel::Projection& share() {
  static const channel::Projection p = [] {
    channel::Projection s;
    s.Alias = "acme";
    s.Slug = "Plany: 2024?";
    s.Objects = {{"a1", "a/Raport.pdf", 1},     {"a2", "a/raport.PDF", 2},
                 {"a3", "A//Raport.pdf", 3},    {"ab", "ab/x.txt", 4},
                 {"dot", ".git/config", 5},     {"dots", "...", 6},
                 {"blank", ". .", 7},           {"slashes", "///", 8},
                 {"odd", "q:?*/\x01\xff.txt", 9}, {"a1", "dup/id", 10}};
    return s;
  }();
  return p;
}

void checkEntryName(const std::string& name) {
  check(!name.empty(), "bundle_form_fuzz: empty entry name");
  check(base::ValidUtf8(name), "bundle_form_fuzz: entry name is not UTF-8");
  check(name.front() != '/' && name.back() != '/', "bundle_form_fuzz: entry name not relative");
  std::string_view rest = name;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    check(!part.empty() && part != "." && part != "..", "bundle_form_fuzz: unsafe entry part");
    check(part.front() != '.' && part.back() != '.', "bundle_form_fuzz: part keeps an outer dot");
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  for (unsigned char c : name) {
    check(c >= 0x20 && c != 0x7F && std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) ==
                                        std::string_view::npos,
          "bundle_form_fuzz: unsafe character kept");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] >= 0xFD) {
    const std::size_t target = web::kMaxBundleForm - 1 + (data[0] - 0xFD);
    body += "&pad=";
    body.resize(target, 'p');
  }

  base::HTTPRequest r;
  r.method = "POST";
  r.raw_query = "v=token";
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto at = std::make_shared<std::size_t>(0);
  r.body = [&body, at](char* buf, std::size_t n) -> base::Result<std::size_t> {
    const std::size_t k = std::min(n, body.size() - *at);
    body.copy(buf, k, *at);
    *at += k;
    return k;
  };
  base::Result<web::bundleForm> form = web::readBundleForm(r);
  check(*at <= web::kMaxBundleForm + 1, "bundle_form_fuzz: body read past the limit");
  if (body.size() > web::kMaxBundleForm) {
    check(!form, "bundle_form_fuzz: a body over the limit was read");
    return 0;
  }
  if (!form) return 0;

  const channel::Projection& p = share();
  const web::bundleSelection s = web::selectBundleObjects(*form, p);
  check(!s.BaseName.empty(), "bundle_form_fuzz: empty archive name");
  check(base::ValidUtf8(s.BaseName), "bundle_form_fuzz: archive name is not UTF-8");
  check(!s.OK || !s.Objects.empty() || form->All == "1", "bundle_form_fuzz: empty selection ok");

  std::size_t next = 0;
  std::set<std::string> ids;
  web::usedArchiveNames used;
  std::set<std::string> lowered;
  for (const channel::PublicObject& o : s.Objects) {
    while (next < p.Objects.size() && !(p.Objects[next] == o)) ++next;
    check(next < p.Objects.size(), "bundle_form_fuzz: object out of order or not in the share");
    ++next;
    check(ids.insert(o.PublicID).second || form->All == "1",
          "bundle_form_fuzz: public id selected twice");
    const std::string name = web::uniqueArchiveName(web::safeArchivePath(o.DisplayName), used);
    checkEntryName(name);
    check(lowered.insert(base::ToLower(name)).second, "bundle_form_fuzz: entry names collide");
  }

  // Posted texts as display names: whatever a share could hold.
  web::usedArchiveNames more;
  std::set<std::string> seen;
  for (const std::string& text : form->Objects) {
    const std::string name = web::uniqueArchiveName(web::safeArchivePath(text), more);
    checkEntryName(name);
    check(seen.insert(base::ToLower(name)).second, "bundle_form_fuzz: entry names collide");
  }
  if (!form->Folder.empty()) checkEntryName(web::safeArchivePath(form->Folder));
  return 0;
}
