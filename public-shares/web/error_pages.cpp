#include "public-shares/web/error_pages.hpp"

namespace torvex::publicshares::web {

void renderNotFound(base::HTTPResponse& w, ErrorPage page) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(404);
  (void)w.Write(page == ErrorPage::NotFound ? "<!doctype html><title>Nie znaleziono</title>"
                                            : "<!doctype html><title>Serwer demonstracyjny</title>");
}

}  // namespace torvex::publicshares::web
