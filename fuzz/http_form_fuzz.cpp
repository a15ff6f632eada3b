// Media types, urlencoded forms and the URL escapes. The first byte picks
// the reader: 0 a Content-Type, 1 a form body of at most 64 bytes (the
// second byte's low bit: urlencoded or not), 2 an escape round trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/form.hpp"
#include "base/media_type.hpp"
#include "base/url.hpp"

namespace {

namespace base = torvex::base;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_form_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both leading bytes are read below, and size - 2 would wrap around for a shorter input.
  if (size < 2) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0: {
      base::Result<base::MediaType> m = base::ParseMediaType(in);
      if (m) {
        Check(!m->type.empty(), "empty type accepted");
        for (const auto& [name, value] : m->params) Check(!name.empty(), "empty parameter name");
      }
      break;
    }
    case 1: {
      base::HTTPRequest r;
      r.header.Add("Content-Type", (data[1] & 1) ? "application/x-www-form-urlencoded" : "text/plain");
      std::size_t at = 0;
      r.body = [&](char* buffer, std::size_t n) -> base::Result<std::size_t> {
        // at never passes in.size(), so the subtraction cannot wrap. Once the input is used up k
        // is 0, which the reader sees as the end of the body.
        const std::size_t k = std::min(n, in.size() - at);
        std::memcpy(buffer, in.data() + at, k);
        at += k;
        return k;
      };
      base::Result<base::FormValues> form = base::ParseForm(r, 64);
      // Checked one way only: a short urlencoded body may still be refused for bad syntax, but an
      // accepted one must satisfy both conditions.
      if (form) Check(in.size() <= 64 && (data[1] & 1), "form accepted past its limit or type");
      // One byte beyond the 64 is allowed, since a reader has to ask for a 65th byte to tell a
      // body of exactly 64 from a longer one.
      Check(at <= 65, "body read past its limit");
      break;
    }
    default: {
      base::Result<std::map<std::string, std::vector<std::string>>> q =
          base::ParseQuery("k=" + base::QueryEscape(in));
      // An unescaped & or = in the input would split the pair, so the value under k would no
      // longer equal in.
      Check(q && q->at("k").front() == in, "query escape does not round-trip");
      const std::string path = base::PathEscape(in);
      Check(path.find_first_of("/?#; ") == std::string::npos, "path escape left a separator");
      base::Result<base::URLParts> u = base::ParseURL("http://h/" + path);
      // The parsed path is compared in decoded form: for the input a/b the escaped text holds no
      // slash of its own, yet u->path must be /a/b.
      Check(u && u->path == "/" + in, "path escape does not round-trip");
      break;
    }
  }
  return 0;
}
