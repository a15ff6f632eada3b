/*
 * Holds the style texts of the password, code, listing and upload pages, joined from macros and
 * literals when the program is compiled. They share one palette, and all but the listing also
 * share the card and its narrow layout. Each text ends inside an open :root rule, so it is usable
 * only after a caller appends something like "#FF6A00;--owner-ink:#0B1D3A}". Rules may use the
 * owner's colours before that point, because custom properties are resolved on the finished
 * cascade and not in text order. The views point at string literals, so they stay valid for the
 * whole run and own nothing.
 */
#include "public-shares/web/share_stylesheets.hpp"

namespace torvex::publicshares::web {

// Kept as adjacent literals for reading; the program sees one line.

#define TORVEX_LIGHT_PALETTE                                                        \
  ":root{--paper:#fff;--soft:#f4f6f9;--line:#dfe4ec;--ink:#0b1d3a;--muted:#5a667a;" \
  "--focus:#ff6a00;--mono:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;"    \
  "color-scheme:light}"                                                             \
  "*{box-sizing:border-box}"                                                        \
  "html{-webkit-text-size-adjust:100%}"                                             \
  "body{margin:0;min-height:100vh;display:flex;flex-direction:column;"              \
  "background:var(--soft);color:var(--ink);font:16px/1.55 system-ui,-apple-system," \
  "\"Segoe UI\",Roboto,\"DejaVu Sans\",sans-serif}"                                 \
  ".topbar{display:flex;align-items:center;justify-content:space-between;gap:12px;" \
  "padding:14px 24px;background:var(--paper);border-bottom:1px solid var(--line)}"  \
  ".brand{display:flex;align-items:center;gap:10px;font-weight:700;font-size:18px;" \
  "letter-spacing:.02em}"                                                           \
  ".brand-symbol{display:inline-flex;width:34px;color:var(--owner-accent)}"         \
  ".brand-symbol svg{width:100%;height:auto;display:block}"                         \
  ".owner-logo{display:block;max-width:160px;max-height:56px;object-fit:contain}"   \
  "a:focus-visible,button:focus-visible,input:focus-visible,summary:focus-visible{" \
  "outline:3px solid var(--focus);outline-offset:2px}"                              \
  ".footer{padding:18px 24px;text-align:center;font-size:13px;color:var(--muted);"  \
  "border-top:1px solid var(--line);background:var(--paper)}"

// The card with its forms, shared by the password and code steps.
#define TORVEX_ACCESS_CARD                                                             \
  ".page{flex:1;display:flex;align-items:center;justify-content:center;"               \
  "padding:40px 20px}"                                                                 \
  ".card{width:100%;max-width:440px;background:var(--paper);border:1px solid "         \
  "var(--line);border-top:4px solid var(--owner-accent);border-radius:14px;"           \
  "padding:30px 30px 26px;box-shadow:0 10px 30px rgba(11,29,58,.08)}"                  \
  ".card .owner-logo{margin:0 auto 18px}"                                              \
  ".access-form{display:flex;flex-direction:column;gap:10px;margin:0}"                 \
  ".access-form label{font-weight:600}"                                                \
  ".access-form input{width:100%;padding:11px 12px;font:inherit;color:var(--ink);"     \
  "background:var(--paper);border:1px solid var(--line);border-radius:10px}"           \
  ".access-form input:focus{border-color:var(--owner-accent)}"                         \
  ".card button{padding:11px 18px;font:inherit;font-weight:600;cursor:pointer;"        \
  "border:0;border-radius:10px;background:var(--owner-accent);color:var(--owner-ink)}" \
  ".card button:hover{filter:brightness(1.06)}"

// Media queries add no weight to a selector, so these rules win only by coming after the card's
// base rules, and the 460px block has to follow the 700px one. On a 600px screen just the first
// applies and the card gets 22px at its sides. On a 400px screen both match and the later one
// counts: the page padding of 12px leaves a card of 376px, and its 16px sides and 1px borders
// leave 342px for the fields. With the two blocks swapped, a phone would keep the wider padding.
#define TORVEX_ACCESS_NARROW                                                    \
  "@media (max-width:700px){.card{padding:26px 22px 22px}}"                     \
  "@media (max-width:460px){.topbar{padding:12px 14px}.page{padding:24px 12px}" \
  ".card{border-radius:12px;padding:22px 16px 18px}}"

// The shared card already styles the field and the button, and this page adds only two details,
// neither of which the card sets. The form is a flex column with a 10px gap, where margins add to
// the gap instead of collapsing into it, so the 6px on the button puts it 16px below the field.
// The wider letter spacing is tied to the password type, so it would not touch another kind of
// input in the same form. New rules for this page belong before the narrow block, or they would
// override its small-screen values at equal weight.
const std::string_view passwordPageCSS = TORVEX_LIGHT_PALETTE TORVEX_ACCESS_CARD
    ".access-form input[type=password]{letter-spacing:.08em}"
    ".access-form button{margin-top:6px}" TORVEX_ACCESS_NARROW ":root{--owner-accent:";

// Two overrides here depend on order or weight. The error notice has the same weight as the plain
// notice, so it must come later for its red border and transparent background to count; it keeps
// the padding and the radius. The secondary button is written with the card class in front because
// a selector with two classes outweighs ".card button", while the class alone would lose and leave
// the resend button filled with the accent colour. It brings its own 1px border, since the card's
// buttons have none, and still brightens on hover, because nothing here resets that filter.
const std::string_view codePageCSS = TORVEX_LIGHT_PALETTE TORVEX_ACCESS_CARD
    ".hint{margin:0 0 18px;color:var(--muted)}"
    ".notice{margin:0 0 18px;padding:10px 12px;border-radius:10px;background:var(--soft);"
    "border:1px solid var(--line)}"
    ".notice-error{border-color:#c62828;color:#c62828;background:transparent}"
    ".code-input{font-family:var(--mono);font-size:20px;letter-spacing:.3em;"
    "text-align:center}"
    ".resend-form{margin:14px 0 0;text-align:center}"
    ".card .secondary{background:transparent;color:var(--ink);border:1px solid "
    "var(--line)}" TORVEX_ACCESS_NARROW ":root{--owner-accent:";

// The number of grid columns must match the cells left visible, or cells slide into the wrong
// column. So the 720px block hides the type and drops one column, and the 450px block does the
// same with the size. The selectable rows are repeated in both, because their two-class selector
// would otherwise keep the wide layout. On a wide screen their header is indented by 56px: 16px
// row padding, 28px check box and 12px gap, which puts it above the names. A minimum of 0 on the
// name column lets long names wrap instead of widening the table.
const std::string_view listingPageCSS = TORVEX_LIGHT_PALETTE
    ":root{--accent:var(--owner-accent);--accent-strong:var(--owner-ink)}"
    ".brand-wordmark{display:inline-flex;width:118px}"
    ".brand-wordmark svg{width:100%;height:auto;display:block}"
    ".shared-by{color:var(--muted);font-size:14px;text-align:right}"
    ".shared-by strong{color:var(--ink)}"
    ".listing{flex:1;width:100%;max-width:1040px;margin:0 auto;padding:32px 24px 40px}"
    ".share-head{display:flex;align-items:center;justify-content:space-between;gap:20px;"
    "margin-bottom:22px}"
    ".share-head h1{margin:0 0 6px;font-size:28px;line-height:1.2;word-break:break-word}"
    ".share-meta{margin:0;color:var(--muted);font-size:14px}"
    ".share-meta a{color:var(--accent-strong);font-weight:600}"
    ".empty-state{padding:48px 24px;text-align:center;background:var(--paper);"
    "border:1px dashed var(--line);border-radius:14px}"
    ".empty-title{margin:0 0 6px;font-size:20px;font-weight:600}"
    ".empty-hint{margin:0;color:var(--muted)}"
    ".session-notice,.change-notice,.selection-notice{margin:0 0 14px;padding:10px 14px;"
    "border-radius:10px;background:var(--paper);border:1px solid var(--line);"
    "border-left:4px solid var(--accent)}"
    ".selection-notice{border-left-color:#c62828}"
    ".bundle-form{margin:0}"
    ".bundle-actions{display:flex;flex-wrap:wrap;gap:10px;margin:0 0 14px}"
    ".bundle-actions button,.folder-download{display:inline-flex;align-items:center;gap:6px;"
    "padding:9px 14px;font:inherit;font-weight:600;cursor:pointer;border-radius:10px;"
    "border:1px solid var(--line);background:var(--paper);color:var(--ink)}"
    ".bundle-actions .bundle-all{border:0;background:var(--accent);color:var(--accent-strong)}"
    ".bundle-actions svg,.folder-download svg,.download-link svg{width:18px;height:18px;"
    "fill:currentColor}"
    ".file-table{background:var(--paper);border:1px solid var(--line);border-radius:14px;"
    "overflow:hidden}"
    ".file-head,.file-row{display:grid;grid-template-columns:minmax(0,1fr) 170px 110px 110px;"
    "align-items:center;gap:12px;padding:10px 16px;border-bottom:1px solid var(--line)}"
    ".file-head{font-size:13px;font-weight:600;color:var(--muted);background:var(--soft)}"
    ".file-row:last-child{border-bottom:0}"
    ".file-row.selectable{grid-template-columns:28px minmax(0,1fr) 170px 110px 110px}"
    ".file-head.selectable{padding-left:56px}"
    ".file-check input{width:18px;height:18px;accent-color:var(--accent)}"
    ".file-name{display:flex;align-items:center;gap:10px;min-width:0}"
    ".file-name a{color:var(--ink);text-decoration:none;overflow-wrap:anywhere}"
    ".file-name a:hover{text-decoration:underline}"
    ".file-icon{display:inline-flex;flex:none;width:22px;height:22px;color:var(--muted)}"
    ".file-icon svg{width:100%;height:100%;fill:currentColor}"
    ".file-icon-pdf{color:#c62828}.file-icon-table{color:#1b7f3b}"
    ".file-icon-slide{color:#c4501b}.file-icon-image{color:#7b3fb0}"
    ".file-icon-video{color:#1565c0}.file-icon-audio{color:#00838f}"
    ".file-icon-archive{color:#8d6e00}.file-icon-cad{color:#455a64}"
    ".file-icon-code{color:#37474f}.file-icon-document{color:var(--muted)}"
    ".file-type,.file-size{color:var(--muted);font-size:14px}"
    ".file-size{font-family:var(--mono);font-size:13px}"
    ".download-link{display:inline-flex;align-items:center;gap:6px;"
    "color:var(--accent-strong);font-weight:600;text-decoration:none}"
    ".folder{border-bottom:1px solid var(--line)}"
    ".folder:last-child{border-bottom:0}"
    ".folder-summary{display:flex;align-items:center;gap:10px;padding:10px 16px;"
    "cursor:pointer;font-weight:600;list-style:none}"
    ".folder-summary::-webkit-details-marker{display:none}"
    ".folder-icon{display:inline-flex;width:26px;color:var(--accent)}"
    ".folder-icon svg{width:100%;height:auto}"
    ".folder-body{padding-left:22px;border-top:1px solid var(--line)}"
    ".folder-body>.folder-download{margin:10px 16px}"
    "@media (prefers-color-scheme:dark){.brand-wordmark path,.brand-wordmark polygon{"
    "fill:var(--ink)}.selection-notice{border-left-color:#ef9a9a}}"
    "@media (max-width:720px){.share-head{flex-direction:column;align-items:flex-start}"
    ".file-head,.file-row{grid-template-columns:minmax(0,1fr) 100px 90px}"
    ".file-row.selectable{grid-template-columns:28px minmax(0,1fr) 100px 90px}"
    ".file-type{display:none}}"
    "@media (max-width:640px){.listing{padding:24px 14px 32px}.share-head h1{font-size:24px}}"
    "@media (max-width:450px){.shared-by{display:none}"
    ".file-head,.file-row{grid-template-columns:minmax(0,1fr) 80px;padding:10px 12px}"
    ".file-row.selectable{grid-template-columns:24px minmax(0,1fr) 80px}"
    ".file-size{display:none}}"
    "@media (max-width:430px){.topbar{padding:12px 14px}.brand-wordmark{width:96px}"
    ".folder-body{padding-left:12px}}"
    ":root{--owner-accent:";

// Widens the shared card from 440px to 640px, which works because this rule comes after the card's
// own at equal weight; the smaller buttons in the file list rely on the same order. The rules for
// [hidden] are needed because a display value set here beats the browser's built-in hiding, so a
// hidden review or pending line would still show. A row's detail takes the full width as its basis
// and so wraps to a line of its own. The dark state colours stand after the light ones, and the
// reduced-motion rule after the spinner, since each overrides at equal weight.
const std::string_view uploadPageCSS = TORVEX_LIGHT_PALETTE TORVEX_ACCESS_CARD
    ".card{max-width:640px}"
    ".upload-title{margin:0 0 8px;font-size:24px;line-height:1.25}"
    ".hint{margin:0 0 18px;color:var(--muted)}"
    ".notice{margin:0 0 14px;padding:10px 12px;border-radius:10px;background:var(--soft);"
    "border:1px solid var(--line)}"
    ".upload-accepted{margin:0;padding:0;list-style:none}"
    ".upload-accepted li{padding:10px 12px;border:1px solid var(--line);border-radius:10px;"
    "word-break:break-word}"
    ".upload-form{display:flex;flex-direction:column;gap:12px;margin:0}"
    ".upload-drop{display:flex;flex-direction:column;align-items:center;gap:8px;padding:28px 18px;"
    "text-align:center;cursor:pointer;border:2px dashed var(--line);border-radius:14px;"
    "background:var(--soft)}"
    ".upload-drop:hover,.upload-drop.is-over{border-color:var(--owner-accent)}"
    ".upload-drop:focus-within{outline:3px solid var(--focus);outline-offset:2px}"
    ".upload-label{font-weight:600}"
    ".upload-input{max-width:100%;font:inherit}"
    ".upload-name{color:var(--muted);font-size:14px;word-break:break-word}"
    ".upload-folder-label{align-self:flex-start;padding:8px 14px;cursor:pointer;font-weight:600;"
    "border:1px solid var(--line);border-radius:10px;background:var(--paper)}"
    ".upload-folder-label input{display:none}"
    ".upload-review{display:flex;flex-direction:column;gap:8px}"
    ".upload-review[hidden],.upload-pending[hidden],.upload-folder-label[hidden]{display:none}"
    ".upload-summary{margin:0;font-weight:600}"
    ".upload-list{margin:0;padding:0;list-style:none;max-height:360px;overflow:auto;"
    "border:1px solid var(--line);border-radius:10px}"
    ".upload-row,.upload-folder-row{display:flex;flex-wrap:wrap;align-items:center;"
    "gap:4px 12px;padding:9px 12px;border-top:1px solid var(--line);font-size:14px}"
    ".upload-list>li:first-child{border-top:0}"
    ".upload-folder-row{background:var(--soft);font-weight:600}"
    ".upload-row-name{flex:1 1 220px;min-width:0;word-break:break-word}"
    ".upload-row-size{color:var(--muted);white-space:nowrap}"
    ".upload-row-state{font-weight:600;white-space:nowrap}"
    ".upload-row-detail{flex-basis:100%;color:var(--muted);font-size:13px}"
    ".is-invalid .upload-row-state,.is-refused .upload-row-state,"
    ".is-rejected .upload-row-state{color:#c62828}"
    ".is-accepted .upload-row-state{color:#1b5e20}"
    ".is-attention .upload-row-state,.is-uncertain .upload-row-state{color:#8a5a00}"
    ".upload-list button{padding:4px 10px;font-size:13px}"
    ".upload-confirm{align-self:flex-start}"
    ".upload-confirm:disabled{opacity:.55;cursor:not-allowed}"
    ".upload-pending{display:flex;align-items:center;gap:10px;margin:0;color:var(--muted)}"
    ".spinner{flex:none;width:18px;height:18px;border-radius:50%;border:3px solid var(--line);"
    "border-top-color:var(--owner-accent);animation:upload-spin .9s linear infinite}"
    "@keyframes upload-spin{to{transform:rotate(360deg)}}"
    "@media (prefers-reduced-motion:reduce){.spinner{animation:none}}"
    ".upload-notice{margin:0;min-height:1.55em}"
    ".upload-notice:empty{min-height:0}"
    ".upload-preview{width:min(92vw,720px);max-height:86vh;padding:0;color:var(--ink);"
    "background:var(--paper);border:1px solid var(--line);border-radius:14px}"
    ".upload-preview::backdrop{background:rgba(11,29,58,.45)}"
    ".preview-head{display:flex;align-items:center;justify-content:space-between;gap:12px;"
    "padding:12px 16px;border-bottom:1px solid var(--line);word-break:break-word}"
    ".preview-body{padding:16px;overflow:auto;max-height:70vh}"
    ".preview-body img{display:block;max-width:100%;height:auto;margin:0 auto}"
    ".preview-body pre{margin:0;font:13px/1.5 var(--mono);white-space:pre-wrap;"
    "word-break:break-word}"
    ".card .secondary{background:transparent;color:var(--ink);border:1px solid "
    "var(--line)}" TORVEX_ACCESS_NARROW
    "@media (prefers-color-scheme:dark){.is-invalid .upload-row-state,"
    ".is-refused .upload-row-state,.is-rejected .upload-row-state{color:#ef9a9a}"
    ".is-accepted .upload-row-state{color:#a5d6a7}"
    ".is-attention .upload-row-state,.is-uncertain .upload-row-state{color:#ffcc80}}"
    "@media (max-width:460px){.upload-drop{padding:20px 12px}.upload-title{font-size:21px}}"
    ":root{--owner-accent:";

#undef TORVEX_ACCESS_NARROW
#undef TORVEX_ACCESS_CARD
#undef TORVEX_LIGHT_PALETTE

}  // namespace torvex::publicshares::web
