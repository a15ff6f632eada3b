// The upload page's script, run as the page inlines it, over a small
// stand-in document, browser objects and timers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(
  new URL("../public-shares/web/assets/upload-form.js", import.meta.url), "utf8");

class Element {
  constructor(doc, tag, attrs = {}) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.listeners = {};
    this.attributes = {};
    this.ownText = "";
    this.className = "";
    this.hidden = false;
    this.disabled = false;
    this.value = "";
    const self = this;
    this.classList = {
      add(c) { if (!self.classes().includes(c)) self.className = (self.className + " " + c).trim(); },
      remove(c) { self.className = self.classes().filter((x) => x !== c).join(" "); },
      contains(c) { return self.classes().includes(c); },
    };
    for (const [k, v] of Object.entries(attrs)) this.setAttribute(k, v);
  }
  classes() { return this.className.split(/\s+/).filter(Boolean); }
  get id() { return this.attributes.id || ""; }
  setAttribute(k, v) {
    this.attributes[k] = String(v);
    if (k === "class") this.className = String(v);
    if (k === "id") this.ownerDocument.ids.set(String(v), this);
  }
  getAttribute(k) { return k in this.attributes ? this.attributes[k] : null; }
  removeAttribute(k) { delete this.attributes[k]; }
  appendChild(c) { c.parentNode = this; this.children.push(c); return c; }
  removeChild(c) { this.children = this.children.filter((x) => x !== c); c.parentNode = null; return c; }
  get firstChild() { return this.children[0] || null; }
  get textContent() { return this.ownText + this.children.map((c) => c.textContent).join(""); }
  set textContent(t) { this.children = []; this.ownText = String(t); }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  dispatch(type, extra = {}) {
    const event = { type, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...extra };
    for (const fn of this.listeners[type] || []) fn(event);
    return event;
  }
  click() { this.dispatch("click"); }
  all() { return this.children.flatMap((c) => [c, ...c.all()]); }
  querySelector(sel) {
    assert.match(sel, /^\.[\w-]+$/, "the stand-in knows class selectors only");
    return this.all().find((e) => e.classList.contains(sel.slice(1))) || null;
  }
}

class Document {
  constructor() {
    this.ids = new Map();
    this.listeners = {};
    this.visibilityState = "visible";
  }
  createElement(tag) { return new Element(this, tag); }
  getElementById(id) { return this.ids.get(id) || null; }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  dispatch(type) { for (const fn of this.listeners[type] || []) fn({ type }); }
}

// The markup the upload template gives the script.
function uploadPage(doc, maxBytes) {
  const el = (tag, attrs, parent) => (parent ? parent.appendChild(new Element(doc, tag, attrs)) : new Element(doc, tag, attrs));
  const form = el("form", { id: "upload-form", class: "upload-form", "data-max-bytes": maxBytes });
  const drop = el("label", { id: "upload-drop", class: "upload-drop" }, form);
  el("span", { id: "upload-label" }, drop);
  const file = el("input", { id: "upload-file", type: "file", name: "file" }, drop);
  file.required = true;
  file.multiple = false;
  el("span", { id: "upload-name" }, drop);
  const folderLabel = el("label", { id: "upload-folder-label" }, form);
  folderLabel.hidden = true;
  const folder = el("input", { id: "upload-folder", type: "file" }, folderLabel);
  folder.webkitdirectory = true;
  const review = el("section", { id: "upload-review" }, form);
  review.hidden = true;
  el("p", { id: "upload-summary" }, review);
  el("ul", { id: "upload-list" }, review);
  el("button", { id: "upload-confirm" }, form);
  const pending = el("p", { class: "upload-pending" }, form);
  pending.hidden = true;
  el("p", { id: "upload-notice" }, form);
  const dialog = el("dialog", { id: "upload-preview" });
  el("button", { id: "upload-preview-close" }, dialog);
  el("strong", { id: "upload-preview-name" }, dialog);
  el("div", { id: "upload-preview-body" }, dialog);
  return form;
}

class FakeFile {
  constructor(name, size, relative = "", text = "") {
    this.name = name;
    this.size = size;
    this.webkitRelativePath = relative;
    this.content = text;
  }
  slice(start, end) {
    const part = new FakeFile(this.name, Math.min(this.size, end) - start);
    part.content = this.content.slice(start, end);
    return part;
  }
  async text() { return this.content; }
}

// Runs the script in a fresh context; returns the page's parts and fakes.
function load({ maxBytes = 1000, omit = [] } = {}) {
  const doc = new Document();
  uploadPage(doc, maxBytes);
  const timers = [];
  let now = 0;
  const posts = [];
  const fetches = [];
  const windowListeners = {};
  class FormData {
    constructor() { this.entries = []; }
    append(name, value, filename) { this.entries.push([name, value, filename]); }
  }
  class XMLHttpRequest {
    constructor() { this.upload = {}; this.headers = {}; }
    open(method, url) { this.method = method; this.url = url; }
    setRequestHeader(k, v) { this.headers[k] = v; }
    send(body) { this.body = body; posts.push(this); }
    answer(status, text) { this.status = status; this.responseText = text; this.onload(); }
  }
  class AbortController {
    constructor() {
      const signal = { aborted: false, listeners: [] };
      this.signal = signal;
    }
    abort() { this.signal.aborted = true; for (const fn of this.signal.listeners) fn(); }
  }
  function fetch(url, options) {
    return new Promise((resolve, reject) => {
      const call = { url, options, resolve, reject };
      if (options.signal) options.signal.listeners.push(() => reject(new Error("aborted")));
      fetches.push(call);
    });
  }
  const sandbox = {
    document: doc,
    location: { href: "https://links.example/acme/drop?invite=abc&upload_status=old#top" },
    URL: class extends URL {
      static createObjectURL(file) { return "blob:https://links.example/" + file.name; }
      static revokeObjectURL() {}
    },
    FormData, XMLHttpRequest, fetch, AbortController,
    setTimeout(fn, ms) { timers.push({ fn, at: now + ms }); return timers.length; },
    clearTimeout(id) { if (timers[id - 1]) timers[id - 1].fn = null; },
    addEventListener(type, fn) { (windowListeners[type] ||= []).push(fn); },
    module: { exports: {} },
  };
  for (const name of omit) delete sandbox[name];
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  const api = sandbox.module.exports;
  const byId = (id) => doc.getElementById(id);
  return {
    api, doc, posts, fetches, windowListeners, byId,
    page: api.page,
    // Runs the timers due within `ms`, in order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = timers.filter((t) => t.fn && t.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        now = due.at;
        const fn = due.fn;
        due.fn = null;
        fn();
      }
      now = end;
    },
    pick(files) {
      byId("upload-file").files = files;
      byId("upload-file").dispatch("change");
    },
    notice: () => byId("upload-notice").textContent,
    rowItems: () => byId("upload-list").children.filter((c) => c.classList.contains("upload-row")),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const UUID = (n) => `0000000${n}`.slice(-8) + "-aaaa-4bbb-8ccc-dddddddddddd";
const SHA = "ab".repeat(32);

test("row rules", () => {
  const { api } = load();
  const t = api.texts;
  const long = (n) => "a".repeat(n);
  const cases = [
    ["raport.pdf", "raport.pdf", 10, 100, ""],
    ["raport.pdf", "raport.pdf", 0, 100, t.empty],
    ["raport.pdf", "raport.pdf", 1.5, 100, t.empty],
    ["raport.pdf", "raport.pdf", 2 ** 53, 0, t.empty],
    ["raport.pdf", "raport.pdf", 101, 100, t.tooLarge],
    ["raport.pdf", "raport.pdf", 100, 100, ""],
    ["", "", 10, 100, t.badPath],
    [long(4093) + ".pdf", long(4093) + ".pdf", 10, 100, t.badPath],
    ["a\\b.pdf", "a\\b.pdf", 10, 100, t.badPath],
    ["c:raport.pdf", "c:raport.pdf", 10, 100, t.badPath],
    ["ra\tport.pdf", "ra\tport.pdf", 10, 100, t.badPath],
    ["ra\u0085port.pdf", "ra\u0085port.pdf", 10, 100, t.badPath],
    ["ra\u200fport.pdf", "ra\u200fport.pdf", 10, 100, t.badPath],
    ["ra\u202eport.pdf", "ra\u202eport.pdf", 10, 100, t.badPath],
    ["ra\u2066port.pdf", "ra\u2066port.pdf", 10, 100, t.badPath],
    [Array(32).fill("d").join("/") + "/x.pdf", "x.pdf", 10, 100, t.badPath],
    [Array(31).fill("d").join("/") + "/x.pdf", "x.pdf", 10, 100, ""],
    ["a//x.pdf", "x.pdf", 10, 100, t.badPath],
    ["/x.pdf", "x.pdf", 10, 100, t.badPath],
    ["a/../x.pdf", "x.pdf", 10, 100, t.badPath],
    ["a/x..pdf", "x..pdf", 10, 100, t.badPath],
    ["a/x.pdf", "y.pdf", 10, 100, t.badPath],
    [".git/x.pdf", "x.pdf", 10, 100, t.badFolder],
    [long(513) + "/x.pdf", "x.pdf", 10, 100, t.badFolder],
    [long(512) + "/x.pdf", "x.pdf", 10, 100, ""],
    ["Zdjęcia/x.pdf", "x.pdf", 10, 100, ""],
    [".env.txt", ".env.txt", 10, 100, t.noExtension],
    ["Makefile", "Makefile", 10, 100, t.noExtension],
    ["x.", "x.", 10, 100, t.noExtension],
    ["x.abcdefghijklm", "x.abcdefghijklm", 10, 100, t.noExtension],
    ["x.abcdefghijkl", "x.abcdefghijkl", 10, 100, ""],
    ["x.pdź", "x.pdź", 10, 100, t.noExtension],
    ["archiwum.tar.GZ", "archiwum.tar.GZ", 10, 100, ""],
  ];
  for (const [path, name, size, max, want] of cases) {
    assert.equal(api.rowProblem(path, name, size, max), want, `${JSON.stringify(path).slice(0, 40)} size ${size}`);
  }
});

test("size texts", () => {
  const { api } = load();
  const cases = [
    [1, "1 B"], [1023, "1023 B"], [1024, "0 MB"], [1048576, "1 MB"], [1572864, "1,5 MB"],
    [1048576 + 10486, "1,01 MB"], [1048576 * 2 - 1, "2 MB"], [1048576 * 1234, "1234 MB"],
    [1048576 * 12345 + 700000, "12\u00a0345,67 MB"], [1048576 * 1234567, "1\u00a0234\u00a0567 MB"],
  ];
  for (const [bytes, want] of cases) assert.equal(api.formatSize(bytes), want, String(bytes));
});

test("receipt rules", () => {
  const { api } = load();
  const receipt = (patch) => JSON.stringify({ upload_id: UUID(1), state: "pending", size: 5, sha256: SHA, ...patch });
  const cases = [
    [202, receipt({}), "pending"],
    [202, receipt({ upload_id: UUID(1).toUpperCase() }), "uncertain"],
    [202, receipt({ upload_id: UUID(1) + "0" }), "uncertain"],
    [202, receipt({ state: "accepted" }), "uncertain"],
    [202, receipt({ size: 6 }), "uncertain"],
    [202, receipt({ size: "5" }), "uncertain"],
    [202, receipt({ sha256: SHA.toUpperCase() }), "uncertain"],
    [202, receipt({ sha256: SHA.slice(2) }), "uncertain"],
    [202, "<html>", "uncertain"],
    [200, receipt({}), "uncertain"],
    [400, "", "refused"], [404, "", "refused"], [499, "", "refused"], [503, "", "refused"],
    [500, "", "uncertain"], [502, "", "uncertain"], [0, "", "uncertain"], [303, "", "uncertain"],
  ];
  for (const [status, body, want] of cases) {
    assert.equal(api.receiptOutcome(status, body, 5).state, want, `${status} ${body}`);
  }
  const ok = api.receiptOutcome(202, receipt({}), 5);
  assert.equal(ok.uploadId, UUID(1));
  assert.equal(ok.sha256, SHA);
});

test("status rules", () => {
  const { api } = load();
  const row = { uploadId: UUID(1), size: 5, sha256: SHA, state: "pending" };
  const answer = (patch) => ({ upload_id: UUID(1), state: "pending", ...patch });
  const accepted = (patch) => answer({ state: "accepted", repo_path: "wniesienia/x.pdf", size: 5, sha256: SHA, revision: 3, ...patch });
  const cases = [
    [answer({}), true],
    [answer({ upload_id: UUID(2) }), false],
    [answer({ state: "rejected", reason: "antivirus" }), true],
    [answer({ state: "attention", reason: "collision" }), true],
    [answer({ state: "lost" }), false],
    [accepted({}), true],
    [accepted({ repo_path: "" }), false],
    [accepted({ repo_path: undefined }), false],
    [accepted({ size: 6 }), false],
    [accepted({ sha256: "cd".repeat(32) }), false],
    [null, false],
  ];
  for (const [a, want] of cases) assert.equal(api.statusApplies(row, a), want, JSON.stringify(a));
  const r = { ...row };
  assert.equal(api.applyStatus(r, answer({ state: "attention", reason: "scanner" })), true);
  assert.equal(r.state, "attention");
  assert.equal(r.reason, "scanner");
  assert.equal(api.applyStatus(r, accepted({})), true);
  assert.equal(r.state, "accepted");
  assert.equal(r.repoPath, "wniesienia/x.pdf");
});

test("without the browser's upload objects the plain form stays", () => {
  for (const name of ["fetch", "FormData", "XMLHttpRequest"]) {
    const { api, byId } = load({ omit: [name] });
    assert.equal(api.page, null, name);
    assert.equal(byId("upload-file").required, true, name);
    assert.equal(byId("upload-file").multiple, false, name);
  }
  const { api, byId } = load();
  assert.notEqual(api.page, null);
  assert.equal(byId("upload-file").multiple, true);
  assert.equal(byId("upload-folder-label").hidden, false);
});

test("2000 rows and a 2001st", () => {
  const env = load();
  const files = Array.from({ length: 2000 }, (_, i) => new FakeFile(`plik${i}.txt`, 1));
  env.pick(files);
  assert.equal(env.page.rows.length, 2000);
  assert.equal(env.notice(), "");
  env.pick([new FakeFile("jeszcze.txt", 1)]);
  assert.equal(env.page.rows.length, 2000);
  assert.equal(env.notice(), env.api.texts.tooMany);
  assert.equal(env.notice(), "Za dużo plików w jednej liście (limit 2000).");
  // A withdrawn row makes room again.
  const withdraw = env.rowItems()[0].children.find((c) => c.textContent === "Wycofaj");
  withdraw.click();
  env.pick([new FakeFile("jeszcze.txt", 1)]);
  assert.equal(env.page.rows.length, 2000);
  assert.equal(env.page.rows[1999].path, "jeszcze.txt");
});

test("a duplicate path is refused", () => {
  const env = load();
  const first = new FakeFile("raport.pdf", 10);
  env.pick([first]);
  env.pick([first]);
  assert.equal(env.page.rows.length, 1);
  assert.equal(env.notice(), "");
  env.pick([new FakeFile("raport.pdf", 20)]);
  assert.equal(env.page.rows.length, 1);
  assert.equal(env.page.rows[0].size, 10);
  assert.equal(env.notice(), "Ta ścieżka jest już na liście. Wycofaj plik przed wybraniem innego.");
  // The same name in a folder is another path.
  env.pick([new FakeFile("raport.pdf", 20, "Dział/raport.pdf")]);
  assert.equal(env.page.rows.length, 2);
});

test("an invalid row blocks sending until withdrawn; folders withdraw whole", () => {
  const env = load();
  env.pick([new FakeFile("a.txt", 5), new FakeFile("Makefile", 5), new FakeFile("b.txt", 5000)]);
  const confirm = env.byId("upload-confirm");
  assert.equal(confirm.disabled, true);
  const labels = env.rowItems().map((r) => r.querySelector(".upload-row-state").textContent);
  assert.deepEqual(labels, ["Gotowe do wysłania", "Sprawdź wybór", "Sprawdź wybór"]);
  assert.equal(env.rowItems()[1].querySelector(".upload-row-detail").textContent, "Nazwa pliku musi mieć rozszerzenie.");
  assert.equal(env.rowItems()[2].querySelector(".upload-row-detail").textContent, "Plik przekracza limit tej przesyłki.");
  const submit = env.byId("upload-form").dispatch("submit");
  assert.equal(submit.defaultPrevented, true);
  assert.equal(env.posts.length, 0);
  for (const name of ["Makefile", "b.txt"]) {
    const item = env.rowItems().find((r) => r.textContent.includes(name));
    item.children.find((c) => c.textContent === "Wycofaj").click();
  }
  assert.equal(confirm.disabled, false);
  env.byId("upload-folder").files = [new FakeFile("x.txt", 1, "Dział/x.txt"), new FakeFile("y.txt", 1, "Dział/Pod/y.txt")];
  env.byId("upload-folder").dispatch("change");
  assert.equal(env.page.rows.length, 3);
  const head = env.byId("upload-list").children.find((c) => c.classList.contains("upload-folder-row"));
  assert.equal(head.children[0].textContent, "Dział/");
  head.children.find((c) => c.textContent === "Wycofaj folder").click();
  assert.deepEqual([...env.page.rows.map((r) => r.path)], ["a.txt"]);
});

// Picks `count` files, confirms, and answers every POST with a receipt.
async function sendAll(env, count) {
  env.pick(Array.from({ length: count }, (_, i) => new FakeFile(`f${i}.txt`, 5)));
  env.byId("upload-form").dispatch("submit");
  for (let i = 0; i < count; i++) {
    await settle();
    assert.equal(env.posts.length, i + 1, "one POST at a time");
    const post = env.posts[i];
    assert.equal(post.method, "POST");
    assert.equal(post.url, "https://links.example/acme/drop?invite=abc");
    assert.equal(post.headers.Accept, "application/json");
    assert.deepEqual(post.body.entries.map((e) => e[0]), ["relative_path", "file"]);
    assert.equal(post.body.entries[0][1], `f${i}.txt`);
    assert.equal(env.page.rows[i].state, "sending");
    post.upload.onprogress({ lengthComputable: true, loaded: 1, total: 2 });
    assert.equal(env.rowItems()[i].querySelector(".upload-row-detail").textContent, "50%");
    post.answer(202, JSON.stringify({ upload_id: UUID(i), state: "pending", size: 5, sha256: SHA }));
  }
  await settle();
}

const polledIds = (calls) => calls.map((c) => new URL(c.url).searchParams.get("upload_status"));

test("30 rows per poll round, continuing where the last stopped", async () => {
  const env = load();
  await sendAll(env, 35);
  assert.ok(env.page.rows.every((r) => r.state === "pending"));
  assert.equal(env.rowItems()[0].querySelector(".upload-row-state").textContent, "Oczekuje na przyjęcie");
  env.advance(4999);
  assert.equal(env.fetches.length, 0);
  env.advance(1);
  assert.deepEqual(polledIds(env.fetches), Array.from({ length: 30 }, (_, i) => UUID(i)));
  assert.equal(env.fetches[0].options.headers.Accept, "application/json");
  for (const call of env.fetches.splice(0)) {
    const id = new URL(call.url).searchParams.get("upload_status");
    call.resolve({ ok: true, text: async () => JSON.stringify({ upload_id: id, state: "pending" }) });
  }
  await settle(); await settle();
  env.advance(5000);
  assert.deepEqual(polledIds(env.fetches),
    [30, 31, 32, 33, 34, ...Array.from({ length: 25 }, (_, i) => i)].map(UUID));
  // Everything accepted: the page says so, and stops polling.
  for (const call of env.fetches.splice(0)) {
    const id = new URL(call.url).searchParams.get("upload_status");
    call.resolve({ ok: true, text: async () => JSON.stringify({ upload_id: id, state: "accepted", repo_path: `in/${id}.txt`, size: 5, sha256: SHA, revision: 2 }) });
  }
  await settle(); await settle();
  assert.equal(env.page.rows.filter((r) => r.state === "accepted").length, 30);
  env.advance(5000);
  assert.deepEqual(polledIds(env.fetches), [25, 26, 27, 28, 29].map(UUID));
  for (const call of env.fetches.splice(0)) {
    const id = new URL(call.url).searchParams.get("upload_status");
    call.resolve({ ok: true, text: async () => JSON.stringify({ upload_id: id, state: "accepted", repo_path: `in/${id}.txt`, size: 5, sha256: SHA, revision: 2 }) });
  }
  await settle(); await settle();
  assert.equal(env.notice(), "Wszystkie pliki zostały przyjęte na półkę.");
  assert.equal(env.rowItems()[0].querySelector(".upload-row-state").textContent, "Przyjęte na półkę");
  assert.equal(env.rowItems()[0].querySelector(".upload-row-detail").textContent, `Na półce: in/${UUID(0)}.txt`);
  env.advance(60000);
  assert.equal(env.fetches.length, 0);
  const leave = { preventDefault() { this.asked = true; } };
  env.windowListeners.beforeunload[0](leave);
  assert.equal(leave.asked, undefined);
});

test("polls only while visible; failures keep the rows and say why", async () => {
  const env = load();
  await sendAll(env, 2);
  env.doc.visibilityState = "hidden";
  env.advance(30000);
  assert.equal(env.fetches.length, 0);
  env.doc.visibilityState = "visible";
  env.doc.dispatch("visibilitychange");
  env.advance(5000);
  assert.equal(env.fetches.length, 2);
  env.fetches[0].resolve({ ok: false, text: async () => "" });
  env.fetches[1].resolve({ ok: true, text: async () => JSON.stringify({ upload_id: UUID(1), state: "attention", reason: "collision" }) });
  env.fetches.splice(0);
  await settle(); await settle();
  assert.equal(env.notice(), "Nie można teraz potwierdzić przyjęcia. Zachowaj tę kartę.");
  assert.equal(env.rowItems()[1].querySelector(".upload-row-state").textContent, "Przyjęcie wymaga uwagi");
  assert.notEqual(env.rowItems()[1].querySelector(".upload-row-detail").textContent, "");
  // An unanswered status query is aborted after 15 s.
  env.advance(5000);
  assert.equal(env.fetches.length, 2);
  env.advance(14999);
  await settle();
  assert.equal(env.notice(), "Nie można teraz potwierdzić przyjęcia. Zachowaj tę kartę.");
  env.advance(1);
  await settle(); await settle();
  assert.equal(env.notice(), "Czekamy na potwierdzenie serwera. Nie wysyłaj tych plików ponownie.");
  assert.deepEqual([...env.page.rows.map((r) => r.state)], ["pending", "attention"]);
  const leave = { preventDefault() { this.asked = true; } };
  env.windowListeners.beforeunload[0](leave);
  assert.equal(leave.asked, true);
});

test("refused and uncertain answers", async () => {
  const env = load();
  env.pick([new FakeFile("a.txt", 5), new FakeFile("b.txt", 5), new FakeFile("c.txt", 5)]);
  env.byId("upload-form").dispatch("submit");
  await settle();
  env.posts[0].answer(503, "Kanał chwilowo nie przyjmuje kolejnych plików.");
  await settle();
  env.posts[1].answer(202, "<html>");
  await settle();
  env.posts[2].onerror();
  await settle();
  assert.deepEqual([...env.page.rows.map((r) => r.state)], ["refused", "uncertain", "uncertain"]);
  assert.equal(env.rowItems()[0].querySelector(".upload-row-state").textContent, "Nie wysłano. Kanał nie przyjął pliku.");
  env.advance(60000);
  assert.equal(env.fetches.length, 0, "nothing to follow without an upload id");
});

test("attention reasons are explained", () => {
  const { api } = load();
  const reasons = ["collision", "scanner", "storage", "confirmation", "operation"];
  assert.deepEqual(Object.keys(api.attention).sort(), [...reasons].sort());
  assert.equal(new Set(reasons.map((r) => api.attention[r])).size, reasons.length);
});

test("previews: images from the file, the start of text files, a hint for the rest", async () => {
  const env = load({ maxBytes: 1 << 20 });
  const long = "x".repeat(131072) + "reszta";
  env.pick([new FakeFile("a.png", 5), new FakeFile("b.txt", 4, "", "abcd"),
            new FakeFile("c.log", long.length, "", long), new FakeFile("d.pdf", 5)]);
  const body = env.byId("upload-preview-body");
  const open = (i) => {
    env.rowItems()[i].children.find((c) => c.textContent === "Podgląd").click();
  };
  open(0);
  assert.equal(body.children[0].tagName, "IMG");
  assert.equal(body.children[0].src, "blob:https://links.example/a.png");
  assert.equal(env.byId("upload-preview-name").textContent, "a.png");
  open(1);
  await settle();
  assert.equal(body.children[0].tagName, "PRE");
  assert.equal(body.textContent, "abcd");
  open(2);
  await settle();
  assert.equal(body.children[0].textContent, "x".repeat(131072));
  assert.equal(body.children[1].textContent, "Pokazano początek pliku.");
  open(3);
  assert.equal(body.children.length, 1);
  assert.equal(body.children[0].tagName, "P");
});

test("leaving while files are sent asks to confirm", async () => {
  const env = load();
  const leave = () => {
    const event = { preventDefault() { this.asked = true; } };
    for (const fn of env.windowListeners.beforeunload) fn(event);
    return event.asked === true;
  };
  env.pick([new FakeFile("a.txt", 5)]);
  assert.equal(leave(), false);
  env.byId("upload-form").dispatch("submit");
  await settle();
  assert.equal(leave(), true);
  assert.equal(env.byId("upload-confirm").disabled, true);
  assert.equal(env.byId("upload-file").disabled, true);
  assert.equal(env.rowItems()[0].children.some((c) => c.textContent === "Wycofaj"), false);
  env.posts[0].answer(404, "");
  await settle();
  assert.equal(leave(), false, "a refused file is not waited for");
});

test("a dropped folder is read whole, batch after batch, with its paths", async () => {
  const env = load();
  const fileEntry = (path, size) => ({
    isFile: true, isDirectory: false, fullPath: "/" + path,
    file(ok) { ok(new FakeFile(path.split("/").pop(), size)); },
  });
  const dirEntry = (path, batches) => ({
    isFile: false, isDirectory: true, fullPath: "/" + path,
    createReader() {
      const left = [...batches, []];
      return { readEntries(ok) { setImmediate(() => ok(left.shift())); } };
    },
  });
  const folder = dirEntry("Dział", [
    [fileEntry("Dział/a.txt", 1), fileEntry("Dział/b.txt", 1)],
    [dirEntry("Dział/Pod", [[fileEntry("Dział/Pod/c.txt", 1)]])],
  ]);
  const drop = env.byId("upload-drop");
  assert.equal(drop.dispatch("dragover").defaultPrevented, true);
  assert.equal(drop.classList.contains("is-over"), true);
  const event = drop.dispatch("drop", {
    dataTransfer: { items: [{ webkitGetAsEntry: () => folder }, { webkitGetAsEntry: () => fileEntry("d.txt", 2) }] },
  });
  assert.equal(event.defaultPrevented, true);
  assert.equal(drop.classList.contains("is-over"), false);
  for (let i = 0; i < 10; i++) await settle();
  assert.deepEqual([...env.page.rows.map((r) => r.path)].sort(),
                   ["Dział/Pod/c.txt", "Dział/a.txt", "Dział/b.txt", "d.txt"]);
  assert.ok(env.page.rows.every((r) => r.state === "selected"));
});
