// The one assertion of the fuzz targets: a broken invariant aborts with its
// description, which libFuzzer reports with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace torvex::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace torvex::fuzz
