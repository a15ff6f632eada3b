(function (root) {
  "use strict";

  var MAX_ROWS = 2000;
  var MAX_PATH = 4096;
  var MAX_SEGMENTS = 32;
  var MAX_FOLDER_NAME = 512;
  var POLL_EVERY_MS = 5000;
  var POLL_ROUND_ROWS = 30;
  var POLL_ABORT_MS = 15000;
  var TEXT_PREVIEW_BYTES = 131072;
  var MEBIBYTE = 1048576;

  var TEXT = {
    duplicate: "Ta \u015bcie\u017cka jest ju\u017c na li\u015bcie. Wycofaj plik przed wybraniem innego.",
    tooMany: "Za du\u017co plik\u00f3w w jednej li\u015bcie (limit 2000).",
    empty: "Plik jest pusty lub niedost\u0119pny.",
    tooLarge: "Plik przekracza limit tej przesy\u0142ki.",
    badPath: "Nieprawid\u0142owa \u015bcie\u017cka.",
    badFolder: "Niedozwolona nazwa folderu.",
    noExtension: "Nazwa pliku musi mie\u0107 rozszerzenie.",
    statusUnavailable: "Nie mo\u017cna teraz potwierdzi\u0107 przyj\u0119cia. Zachowaj t\u0119 kart\u0119.",
    statusFailed: "Czekamy na potwierdzenie serwera. Nie wysy\u0142aj tych plik\u00f3w ponownie.",
    allAccepted: "Wszystkie pliki zosta\u0142y przyj\u0119te na p\u00f3\u0142k\u0119.",
    blocked: "Wycofaj pliki oznaczone \u201eSprawd\u017a wyb\u00f3r\u201d, \u017ceby wys\u0142a\u0107 przesy\u0142k\u0119.",
    shelved: "Na p\u00f3\u0142ce: ",
    withdraw: "Wycofaj",
    withdrawFolder: "Wycofaj folder",
    preview: "Podgl\u0105d",
    previewCut: "Pokazano pocz\u0105tek pliku.",
    previewNone: "Podgl\u0105d jest dost\u0119pny tylko dla obraz\u00f3w i plik\u00f3w tekstowych.",
    previewFailed: "Nie uda\u0142o si\u0119 odczyta\u0107 pliku."
  };

  var LABELS = {
    selected: "Gotowe do wys\u0142ania",
    invalid: "Sprawd\u017a wyb\u00f3r",
    sending: "Wysy\u0142anie",
    pending: "Oczekuje na przyj\u0119cie",
    accepted: "Przyj\u0119te na p\u00f3\u0142k\u0119",
    rejected: "Odrzucone przez kontrol\u0119 bezpiecze\u0144stwa",
    attention: "Przyj\u0119cie wymaga uwagi",
    uncertain: "Nie potwierdzono wysy\u0142ki. Nie wysy\u0142aj ponownie bez sprawdzenia.",
    refused: "Nie wys\u0142ano. Kana\u0142 nie przyj\u0105\u0142 pliku."
  };

  var ATTENTION = {
    collision: "Na p\u00f3\u0142ce jest ju\u017c plik o tej \u015bcie\u017cce. Przyjmuj\u0105cy zdecyduje, co z nim zrobi\u0107.",
    scanner: "Kontrola bezpiecze\u0144stwa jest chwilowo niedost\u0119pna. Plik zostanie sprawdzony p\u00f3\u017aniej.",
    storage: "Zapis na p\u00f3\u0142ce chwilowo si\u0119 nie powi\u00f3d\u0142. Plik czeka na ponown\u0105 pr\u00f3b\u0119.",
    confirmation: "Nie uda\u0142o si\u0119 potwierdzi\u0107 zapisu na p\u00f3\u0142ce. Przyjmuj\u0105cy sprawdzi plik.",
    operation: "Przyj\u0119cie wstrzyma\u0142a operacja na serwerze. Plik czeka na jej zako\u0144czenie."
  };

  var IMAGE_KINDS = ["png", "jpg", "jpeg", "gif", "webp", "bmp"];
  var TEXT_KINDS = ["txt", "csv", "log", "md", "json", "xml"];

  var FORBIDDEN_IN_PATH = /[\\:\u0000-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u206f]/;
  var EXTENSION = /\.[A-Za-z0-9]{1,12}$/;
  var UPLOAD_ID = /^[0-9a-f-]{36}$/;
  var SHA256 = /^[0-9a-f]{64}$/;

  function characters(text) {
    return Array.from(text).length;
  }

  // The reason a row cannot be sent, or "" when it can.
  function rowProblem(path, name, size, maxBytes) {
    if (typeof size !== "number" || !Number.isSafeInteger(size) || size <= 0) return TEXT.empty;
    if (maxBytes > 0 && size > maxBytes) return TEXT.tooLarge;
    if (typeof path !== "string" || path === "" || characters(path) > MAX_PATH ||
        FORBIDDEN_IN_PATH.test(path)) {
      return TEXT.badPath;
    }
    var segments = path.split("/");
    if (segments.length > MAX_SEGMENTS) return TEXT.badPath;
    for (var i = 0; i < segments.length; i++) {
      if (segments[i] === "" || segments[i].indexOf("..") !== -1) return TEXT.badPath;
    }
    if (segments[segments.length - 1] !== name) return TEXT.badPath;
    for (var j = 0; j < segments.length - 1; j++) {
      if (segments[j].charAt(0) === "." || characters(segments[j]) > MAX_FOLDER_NAME) {
        return TEXT.badFolder;
      }
    }
    if (name.charAt(0) === "." || !EXTENSION.test(name)) return TEXT.noExtension;
    return "";
  }

  // What a file POST's answer makes of its row: {state, uploadId, sha256}.
  function receiptOutcome(status, body, size) {
    if (status === 202) {
      var receipt = parseJSON(body);
      if (receipt && typeof receipt.upload_id === "string" && UPLOAD_ID.test(receipt.upload_id) &&
          receipt.state === "pending" && receipt.size === size &&
          typeof receipt.sha256 === "string" && SHA256.test(receipt.sha256)) {
        return { state: "pending", uploadId: receipt.upload_id, sha256: receipt.sha256 };
      }
      return { state: "uncertain" };
    }
    if ((status >= 400 && status <= 499) || status === 503) return { state: "refused" };
    return { state: "uncertain" };
  }

  // Whether a status answer may be applied to the row it was asked for.
  function statusApplies(row, answer) {
    if (!answer || typeof answer !== "object" || answer.upload_id !== row.uploadId) return false;
    switch (answer.state) {
      case "pending":
      case "rejected":
      case "attention":
        return true;
      case "accepted":
        return typeof answer.repo_path === "string" && answer.repo_path !== "" &&
               answer.size === row.size && answer.sha256 === row.sha256;
      default:
        return false;
    }
  }

  function applyStatus(row, answer) {
    if (!statusApplies(row, answer)) return false;
    row.state = answer.state;
    row.reason = answer.state === "attention" && typeof answer.reason === "string" ? answer.reason : "";
    row.repoPath = answer.state === "accepted" ? answer.repo_path : "";
    return true;
  }

  function awaitsStatus(row) {
    return row.uploadId !== "" && (row.state === "pending" || row.state === "attention");
  }

  // The rows of the next poll round and where it stopped: at most `limit`
  // rows that await their status, starting after `cursor` and wrapping round.
  function pollBatch(rows, cursor, limit) {
    var batch = [];
    var last = cursor;
    var n = rows.length;
    for (var step = 1; step <= n && batch.length < limit; step++) {
      var at = (cursor + step) % n;
      if (at < 0) at += n;
      if (awaitsStatus(rows[at])) {
        batch.push(rows[at]);
        last = at;
      }
    }
    return { rows: batch, cursor: last };
  }

  function groupDigits(digits) {
    // Polish groups thousands only from five digits on.
    if (digits.length < 5) return digits;
    var out = "";
    for (var i = 0; i < digits.length; i++) {
      if (i > 0 && (digits.length - i) % 3 === 0) out += "\u00a0";
      out += digits.charAt(i);
    }
    return out;
  }

  function formatSize(bytes) {
    if (bytes < 1024) return String(bytes) + " B";
    var whole = Math.floor(bytes / MEBIBYTE);
    var hundredths = Math.round((bytes - whole * MEBIBYTE) * 100 / MEBIBYTE);
    if (hundredths === 100) {
      whole += 1;
      hundredths = 0;
    }
    var text = groupDigits(String(whole));
    if (hundredths > 0) {
      var fraction = (hundredths < 10 ? "0" : "") + String(hundredths);
      text += "," + fraction.replace(/0$/, "");
    }
    return text + " MB";
  }

  function filesWord(count) {
    if (count === 1) return "plik";
    var tens = count % 100;
    var ones = count % 10;
    if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) return "pliki";
    return "plik\u00f3w";
  }

  function extensionOf(name) {
    var dot = name.lastIndexOf(".");
    return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  }

  function previewKind(name) {
    var kind = extensionOf(name);
    if (IMAGE_KINDS.indexOf(kind) !== -1) return "image";
    if (TEXT_KINDS.indexOf(kind) !== -1) return "text";
    return "";
  }

  function parseJSON(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return null;
    }
  }

  function folderOf(path) {
    var slash = path.lastIndexOf("/");
    return slash < 0 ? "" : path.slice(0, slash);
  }

  function start(win) {
    var doc = win.document;
    if (!doc) return null;
    var form = doc.getElementById("upload-form");
    var input = doc.getElementById("upload-file");
    var drop = doc.getElementById("upload-drop");
    if (!form || !input || !drop) return null;
    if (typeof win.FormData !== "function" || typeof win.fetch !== "function" ||
        typeof win.XMLHttpRequest !== "function" || !("upload" in new win.XMLHttpRequest())) {
      return null;
    }

    var nameLine = doc.getElementById("upload-name");
    var folderLabel = doc.getElementById("upload-folder-label");
    var folderInput = doc.getElementById("upload-folder");
    var review = doc.getElementById("upload-review");
    var summary = doc.getElementById("upload-summary");
    var list = doc.getElementById("upload-list");
    var confirm = doc.getElementById("upload-confirm");
    var notice = doc.getElementById("upload-notice");
    var dialog = doc.getElementById("upload-preview");
    var dialogClose = doc.getElementById("upload-preview-close");
    var dialogName = doc.getElementById("upload-preview-name");
    var dialogBody = doc.getElementById("upload-preview-body");
    var pendingLine = form.querySelector(".upload-pending");

    var maxBytes = Number(form.getAttribute("data-max-bytes"));
    if (!Number.isSafeInteger(maxBytes) || maxBytes < 0) maxBytes = 0;

    var page = {
      rows: [],
      sending: false,
      cursor: -1,
      timer: null,
      polling: false,
      previewURL: ""
    };

    function pageAddress(uploadId) {
      var url = new win.URL(win.location.href);
      url.hash = "";
      url.searchParams.delete("upload_status");
      if (uploadId) url.searchParams.set("upload_status", uploadId);
      return url.toString();
    }

    function say(text) {
      if (notice) notice.textContent = text;
    }

    function element(tag, className, text) {
      var el = doc.createElement(tag);
      if (className) el.className = className;
      if (text) el.textContent = text;
      return el;
    }

    function button(text, onClick) {
      var el = element("button", "secondary", text);
      el.type = "button";
      el.addEventListener("click", onClick);
      return el;
    }

    function rowDetail(row) {
      if (row.state === "invalid") return row.problem;
      if (row.state === "sending") return row.progress;
      if (row.state === "attention") return ATTENTION[row.reason] || "";
      if (row.state === "accepted") return TEXT.shelved + row.repoPath;
      return "";
    }

    // Rows can change only until the first file is sent.
    function editable() {
      return !page.sending && page.rows.every(function (r) {
        return r.state === "selected" || r.state === "invalid";
      });
    }

    function withdraw(rows) {
      if (!editable()) return;
      page.rows = page.rows.filter(function (r) { return rows.indexOf(r) === -1; });
      render();
    }

    function inFolder(folder) {
      return page.rows.filter(function (r) { return r.path.indexOf(folder + "/") === 0; });
    }

    function render() {
      var rows = page.rows;
      var canEdit = editable();
      while (list.firstChild) list.removeChild(list.firstChild);
      var lastFolder = "";
      rows.forEach(function (row) {
        var folder = folderOf(row.path);
        if (folder !== "" && folder !== lastFolder) {
          var head = element("li", "upload-folder-row");
          head.appendChild(element("strong", "", folder + "/"));
          if (canEdit) {
            head.appendChild(button(TEXT.withdrawFolder, function () { withdraw(inFolder(folder)); }));
          }
          list.appendChild(head);
        }
        lastFolder = folder;
        var item = element("li", "upload-row is-" + row.state);
        item.appendChild(element("span", "upload-row-name", row.path));
        item.appendChild(element("span", "upload-row-size", formatSize(row.size)));
        item.appendChild(element("span", "upload-row-state", LABELS[row.state]));
        var detail = rowDetail(row);
        if (detail) item.appendChild(element("span", "upload-row-detail", detail));
        if (canEdit) {
          item.appendChild(button(TEXT.preview, function () { showPreview(row); }));
          item.appendChild(button(TEXT.withdraw, function () { withdraw([row]); }));
        }
        row.element = item;
        list.appendChild(item);
      });
      var total = rows.reduce(function (sum, r) { return sum + r.size; }, 0);
      if (summary) {
        summary.textContent = rows.length + " " + filesWord(rows.length) + ", " + formatSize(total);
      }
      if (review) review.hidden = rows.length === 0;
      var blocked = rows.some(function (r) { return r.state === "invalid"; });
      confirm.disabled = !canEdit || rows.length === 0 || blocked;
      input.disabled = !canEdit;
      if (folderInput) folderInput.disabled = !canEdit;
      if (canEdit) say(blocked ? TEXT.blocked : "");
    }

    // Adds the picked files: each {file, path}.
    function addFiles(picked) {
      if (!editable()) return;
      var message = "";
      for (var i = 0; i < picked.length; i++) {
        var file = picked[i].file;
        var path = picked[i].path || file.name;
        var listed = null;
        for (var k = 0; k < page.rows.length; k++) {
          if (page.rows[k].path === path) listed = page.rows[k];
        }
        if (listed) {
          if (listed.file !== file) message = TEXT.duplicate;
          continue;
        }
        if (page.rows.length >= MAX_ROWS) {
          message = TEXT.tooMany;
          break;
        }
        var problem = rowProblem(path, file.name, file.size, maxBytes);
        page.rows.push({
          file: file, path: path, name: file.name, size: file.size,
          state: problem ? "invalid" : "selected", problem: problem, progress: "",
          uploadId: "", sha256: "", reason: "", repoPath: "", element: null
        });
      }
      if (nameLine) {
        nameLine.textContent = picked.length === 1 ? (picked[0].path || picked[0].file.name)
                                                   : picked.length + " " + filesWord(picked.length);
      }
      render();
      if (message) say(message);
    }

    function fromInput(field) {
      var files = field.files || [];
      var picked = [];
      for (var i = 0; i < files.length; i++) {
        picked.push({ file: files[i], path: files[i].webkitRelativePath || files[i].name });
      }
      field.value = "";
      addFiles(picked);
    }

    function readEntries(entry, into) {
      return new Promise(function (resolve) {
        if (entry.isFile) {
          entry.file(function (file) {
            into.push({ file: file, path: entry.fullPath.replace(/^\/+/, "") });
            resolve();
          }, function () { resolve(); });
          return;
        }
        if (!entry.isDirectory) {
          resolve();
          return;
        }
        var reader = entry.createReader();
        var children = [];
        (function more() {
          reader.readEntries(function (batch) {
            if (batch.length === 0) {
              Promise.all(children.map(function (c) { return readEntries(c, into); })).then(resolve);
              return;
            }
            children = children.concat(Array.from(batch));
            more();
          }, function () { resolve(); });
        })();
      });
    }

    function fromDrop(transfer) {
      var entries = [];
      var items = transfer.items || [];
      for (var i = 0; i < items.length; i++) {
        var entry = items[i].webkitGetAsEntry ? items[i].webkitGetAsEntry() : null;
        if (entry) entries.push(entry);
      }
      if (entries.length === 0) {
        var files = transfer.files || [];
        var picked = [];
        for (var j = 0; j < files.length; j++) picked.push({ file: files[j], path: files[j].name });
        addFiles(picked);
        return;
      }
      var collected = [];
      Promise.all(entries.map(function (e) { return readEntries(e, collected); })).then(function () {
        addFiles(collected);
      });
    }

    function closePreview() {
      if (page.previewURL) {
        win.URL.revokeObjectURL(page.previewURL);
        page.previewURL = "";
      }
      if (dialog) {
        if (typeof dialog.close === "function") dialog.close();
        else dialog.removeAttribute("open");
      }
    }

    function showPreview(row) {
      if (!dialog || !dialogBody) return;
      closePreview();
      while (dialogBody.firstChild) dialogBody.removeChild(dialogBody.firstChild);
      if (dialogName) dialogName.textContent = row.path;
      var kind = previewKind(row.name);
      if (kind === "image" && win.URL.createObjectURL) {
        var img = element("img");
        page.previewURL = win.URL.createObjectURL(row.file);
        img.src = page.previewURL;
        img.alt = row.name;
        dialogBody.appendChild(img);
      } else if (kind === "text") {
        var pre = element("pre");
        dialogBody.appendChild(pre);
        row.file.slice(0, TEXT_PREVIEW_BYTES).text().then(function (text) {
          pre.textContent = text;
          if (row.size > TEXT_PREVIEW_BYTES) dialogBody.appendChild(element("p", "hint", TEXT.previewCut));
        }, function () {
          pre.textContent = TEXT.previewFailed;
        });
      } else {
        dialogBody.appendChild(element("p", "hint", TEXT.previewNone));
      }
      if (typeof dialog.showModal === "function") dialog.showModal();
      else dialog.setAttribute("open", "");
    }

    function updateRow(row) {
      if (!row.element) return;
      row.element.className = "upload-row is-" + row.state;
      var state = row.element.querySelector(".upload-row-state");
      if (state) state.textContent = LABELS[row.state];
      var detail = row.element.querySelector(".upload-row-detail");
      var text = rowDetail(row);
      if (!detail && text) {
        detail = element("span", "upload-row-detail");
        row.element.appendChild(detail);
      }
      if (detail) detail.textContent = text;
    }

    function send(row) {
      return new Promise(function (resolve) {
        var body = new win.FormData();
        body.append("relative_path", row.path);
        body.append("file", row.file, row.name);
        var xhr = new win.XMLHttpRequest();
        var done = false;
        function finish(outcome) {
          if (done) return;
          done = true;
          row.state = outcome.state;
          row.uploadId = outcome.uploadId || "";
          row.sha256 = outcome.sha256 || "";
          updateRow(row);
          resolve();
        }
        xhr.open("POST", pageAddress(""));
        xhr.setRequestHeader("Accept", "application/json");
        xhr.upload.onprogress = function (event) {
          if (!event.lengthComputable || event.total <= 0) return;
          row.progress = Math.floor(event.loaded * 100 / event.total) + "%";
          updateRow(row);
        };
        xhr.onload = function () { finish(receiptOutcome(xhr.status, xhr.responseText, row.size)); };
        xhr.onerror = xhr.onabort = xhr.ontimeout = function () { finish({ state: "uncertain" }); };
        row.state = "sending";
        row.progress = "0%";
        updateRow(row);
        xhr.send(body);
      });
    }

    function sendAll() {
      var queue = page.rows.filter(function (r) { return r.state === "selected"; });
      page.sending = true;
      render();
      if (pendingLine) pendingLine.hidden = false;
      say("");
      return queue.reduce(function (chain, row) {
        return chain.then(function () { return send(row); });
      }, Promise.resolve()).then(function () {
        page.sending = false;
        if (pendingLine) pendingLine.hidden = true;
        schedulePoll();
      });
    }

    function visible() {
      return doc.visibilityState === undefined ? !doc.hidden : doc.visibilityState === "visible";
    }

    function allAccepted() {
      return page.rows.length > 0 && page.rows.every(function (r) { return r.state === "accepted"; });
    }

    function schedulePoll() {
      if (allAccepted()) say(TEXT.allAccepted);
      if (page.timer !== null || page.polling) return;
      if (!page.rows.some(awaitsStatus)) return;
      page.timer = win.setTimeout(function () {
        page.timer = null;
        if (visible()) pollRound();
      }, POLL_EVERY_MS);
    }

    function askStatus(row) {
      var controller = typeof win.AbortController === "function" ? new win.AbortController() : null;
      var timedOut = false;
      var timer = win.setTimeout(function () {
        timedOut = true;
        if (controller) controller.abort();
      }, POLL_ABORT_MS);
      var options = { headers: { "Accept": "application/json" }, cache: "no-store",
                      credentials: "same-origin" };
      if (controller) options.signal = controller.signal;
      return win.fetch(pageAddress(row.uploadId), options).then(function (response) {
        if (timedOut) throw new Error("timed out");
        if (!response.ok) return "unavailable";
        return response.text().then(function (text) {
          if (timedOut) throw new Error("timed out");
          if (applyStatus(row, parseJSON(text))) updateRow(row);
          return "";
        });
      }).catch(function () {
        return "failed";
      }).then(function (trouble) {
        win.clearTimeout(timer);
        return trouble;
      });
    }

    function pollRound() {
      var batch = pollBatch(page.rows, page.cursor, POLL_ROUND_ROWS);
      page.cursor = batch.cursor;
      if (batch.rows.length === 0) return Promise.resolve();
      page.polling = true;
      return Promise.all(batch.rows.map(askStatus)).then(function (troubles) {
        page.polling = false;
        if (troubles.indexOf("unavailable") !== -1) say(TEXT.statusUnavailable);
        else if (troubles.indexOf("failed") !== -1) say(TEXT.statusFailed);
        else say("");
        schedulePoll();
      });
    }

    function unsettled() {
      return page.sending || page.rows.some(function (r) {
        return r.state === "pending" || r.state === "attention" || r.state === "uncertain";
      });
    }

    input.multiple = true;
    input.required = false;
    input.addEventListener("change", function () { fromInput(input); });
    if (folderInput && folderLabel && "webkitdirectory" in folderInput) {
      folderLabel.hidden = false;
      folderInput.addEventListener("change", function () { fromInput(folderInput); });
    }
    drop.addEventListener("dragover", function (event) {
      event.preventDefault();
      drop.classList.add("is-over");
    });
    drop.addEventListener("dragleave", function () { drop.classList.remove("is-over"); });
    drop.addEventListener("drop", function (event) {
      event.preventDefault();
      drop.classList.remove("is-over");
      if (event.dataTransfer) fromDrop(event.dataTransfer);
    });
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (confirm.disabled || page.sending) return;
      sendAll();
    });
    if (dialogClose) dialogClose.addEventListener("click", closePreview);
    if (dialog) dialog.addEventListener("close", closePreview);
    doc.addEventListener("visibilitychange", function () {
      if (visible()) schedulePoll();
    });
    win.addEventListener("beforeunload", function (event) {
      if (!unsettled()) return;
      event.preventDefault();
      event.returnValue = "";
    });
    render();

    page.addFiles = addFiles;
    page.sendAll = sendAll;
    page.pollRound = pollRound;
    return page;
  }

  var api = {
    rowProblem: rowProblem,
    receiptOutcome: receiptOutcome,
    statusApplies: statusApplies,
    applyStatus: applyStatus,
    pollBatch: pollBatch,
    formatSize: formatSize,
    labels: LABELS,
    attention: ATTENTION,
    texts: TEXT,
    page: start(root)
  };
  // Reached only where a module object exists (the script's own tests).
  if (typeof module === "object" && module !== null && typeof module.exports === "object") {
    module.exports = api;
  }
})(this);
