/*
 * Defines the fixed style texts as string views over literals, which live as long as the program.
 * The dark palette is a macro because adjacent literals join at compile time, while string views
 * do not; one text thus serves both the complete error sheet and darkSchemeCSS. Including the
 * header matters: its extern declarations give these const objects external linkage, which a
 * namespace-level const would otherwise lack.
 */
#include "public-shares/web/stylesheets.hpp"

namespace torvex::publicshares::web {

// Kept as adjacent literals for reading; the program sees one line.
#define TORVEX_DARK_PALETTE                                                           \
  "@media (prefers-color-scheme:dark){:root{--paper:#0d1420;--soft:#152033;"          \
  "--line:#26344d;--ink:#e8edf5;--muted:#9aa7bb;--focus:#ffb27a;color-scheme:dark}}"

// Order decides here, since competing rules have equal specificity. At 400px both width blocks
// match, so h1 goes from 26px to 23px and ends at 21px; with the blocks swapped it would end at
// 23px. The dark palette comes last so that its :root values replace the light ones. It sets
// neither --owner-accent nor --owner-ink, so both stay the same in either scheme.
const std::string_view errorPageCSS =
    ":root{--paper:#fff;--soft:#f4f6f9;--line:#dfe4ec;--ink:#0b1d3a;--muted:#5a667a;"
    "--focus:#ff6a00;--mono:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;"
    "--owner-accent:#ff6a00;--owner-ink:#0b1d3a;color-scheme:light}"
    "*{box-sizing:border-box}"
    "html{-webkit-text-size-adjust:100%}"
    "body{margin:0;min-height:100vh;display:flex;flex-direction:column;background:var(--soft);"
    "color:var(--ink);font:16px/1.55 system-ui,-apple-system,\"Segoe UI\",Roboto,\"DejaVu Sans\","
    "sans-serif}"
    ".topbar{display:flex;align-items:center;justify-content:space-between;gap:12px;"
    "padding:14px 24px;background:var(--paper);border-bottom:1px solid var(--line)}"
    ".brand{display:flex;align-items:center;gap:10px;font-weight:700;font-size:18px;"
    "letter-spacing:.02em}"
    ".brand-symbol{display:inline-flex;width:34px;color:var(--owner-accent)}"
    ".brand-symbol svg{width:100%;height:auto;display:block}"
    ".badge{font:600 12px/1 var(--mono);color:var(--owner-accent);border:1px solid "
    "var(--owner-accent);border-radius:999px;padding:6px 10px;white-space:nowrap}"
    ".page{flex:1;display:flex;flex-direction:column;align-items:center;justify-content:center;"
    "gap:18px;padding:40px 20px}"
    ".card{width:100%;max-width:560px;background:var(--paper);border:1px solid var(--line);"
    "border-top:4px solid var(--owner-accent);border-radius:14px;padding:32px 32px 28px;"
    "box-shadow:0 10px 30px rgba(11,29,58,.08)}"
    "h1{margin:0 0 12px;font-size:26px;line-height:1.25}"
    ".lead{margin:0 0 8px;font-size:17px}"
    ".hint{margin:0 0 20px;color:var(--muted)}"
    ".card p:last-child{margin-bottom:0}"
    ".actions{margin:4px 0 0;text-align:center}"
    ".home{display:inline-block;padding:10px 18px;border-radius:10px;background:var(--owner-accent);"
    "color:var(--owner-ink);font-weight:600;text-decoration:none}"
    ".home:hover{filter:brightness(1.06)}"
    "a:focus-visible{outline:3px solid var(--focus);outline-offset:3px}"
    ".footer{padding:18px 24px;text-align:center;font-size:13px;color:var(--muted);"
    "border-top:1px solid var(--line);background:var(--paper)}"
    "@media (max-width:700px){.card{padding:26px 22px 22px}h1{font-size:23px}}"
    "@media (max-width:460px){.topbar{padding:12px 14px}.page{padding:24px 12px}"
    ".card{border-radius:12px;padding:22px 16px 18px}h1{font-size:21px}.badge{font-size:11px}}"
    TORVEX_DARK_PALETTE;

// It has the same specificity as any plain :root rule, so it takes effect only when placed after
// the light values.
const std::string_view darkSchemeCSS = TORVEX_DARK_PALETTE;

#undef TORVEX_DARK_PALETTE

}  // namespace torvex::publicshares::web
