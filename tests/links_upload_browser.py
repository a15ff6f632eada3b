"""Sends files through the upload page of the link web program in headless
Chromium as an invited person would, and reports, as one JSON line per
step, what the page shows: its rows (path, state label, detail), whether
the confirm button is enabled, the status line, the console entries about
the content security policy, and a screenshot. The requests the page made
are reported at the end from the browser's network log.

Once every row waits for acceptance it creates <control>/pending and then
waits for the page to report every file accepted; the caller answers the
status queries meanwhile.

usage: links_upload_browser.py <chromium> <chromedriver> <profile dir> <screenshot dir>
       <control dir> <url> <withdraw name>|- <file>... [--code <e-mail> <code>]
"""

import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ALL_ACCEPTED = "Wszystkie pliki zosta\u0142y przyj\u0119te na p\u00f3\u0142k\u0119."
PENDING = "Oczekuje na przyj\u0119cie"

SEEN = ("const q = s => Array.from(document.querySelectorAll(s));"
        "const t = (e, s) => { const f = e.querySelector(s); return f ? f.textContent : ''; };"
        "const confirm = document.getElementById('upload-confirm');"
        "const notice = document.getElementById('upload-notice');"
        "return {rows: q('#upload-list .upload-row').map(r => ({path: t(r, '.upload-row-name'),"
        "  label: t(r, '.upload-row-state'), detail: t(r, '.upload-row-detail')})),"
        " confirm_enabled: confirm ? !confirm.disabled : false,"
        " notice: notice ? notice.textContent : '',"
        " scripts: q('script').length,"
        " preview: (() => { const d = document.getElementById('upload-preview');"
        "  const img = document.querySelector('#upload-preview-body img');"
        "  const pre = document.querySelector('#upload-preview-body pre');"
        "  return {open: d ? d.open : false,"
        "   name: t(document, '#upload-preview-name'),"
        "   image_width: img && img.complete ? img.naturalWidth : 0,"
        "   text: pre ? pre.textContent : ''}; })(),"
        " text: document.body.innerText};")


class Steps:
    def __init__(self, driver, shots):
        self.driver = driver
        self.shots = shots
        self.csp = []

    def console(self):
        for entry in self.driver.get_log("browser"):
            if "Content Security Policy" in entry.get("message", ""):
                self.csp.append(entry["message"])

    def report(self, name):
        seen = self.driver.execute_script(SEEN)
        self.console()
        shot = os.path.join(self.shots, name + ".png")
        self.driver.save_screenshot(shot)
        seen.update({"step": name, "url": self.driver.current_url, "title": self.driver.title,
                     "csp": list(self.csp), "screenshot": shot})
        print(json.dumps(seen), flush=True)
        return seen

    def wait_for(self, what, test, bound):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            seen = self.driver.execute_script(SEEN)
            if test(seen):
                return
            time.sleep(0.2)
        raise SystemExit("timed out after %ds waiting for %s: %s" % (bound, what, json.dumps(seen)))


def press_row_button(driver, path, label, what):
    """Presses the button labelled `label` in the row of `path`."""
    for row in driver.find_elements(By.CSS_SELECTOR, "#upload-list .upload-row"):
        if row.find_element(By.CSS_SELECTOR, ".upload-row-name").text == path:
            for button in row.find_elements(By.TAG_NAME, "button"):
                if button.text == label:
                    button.click()
                    return
    raise SystemExit("no row to %s: %s" % (what, path))


def withdraw(driver, path):
    press_row_button(driver, path, "Wycofaj", "withdraw")


def preview(driver, steps, path, name):
    """Opens the row's preview, reports it once shown, and closes it."""
    press_row_button(driver, path, "Podgl\u0105d", "preview")
    steps.wait_for("the preview of " + path,
                   lambda s: s["preview"]["open"] and (s["preview"]["image_width"] > 0 or
                                                       s["preview"]["text"] != ""), 10)
    steps.report(name)
    driver.find_element(By.ID, "upload-preview-close").click()
    steps.wait_for("the preview closed", lambda s: not s["preview"]["open"], 10)


def code_step(driver, steps, email, code):
    steps.report("upload-code")
    driver.find_element(By.NAME, "email").send_keys(email)
    driver.find_element(By.TAG_NAME, "button").click()
    steps.report("upload-code-sent")
    driver.find_element(By.NAME, "code").send_keys(code)
    for button in driver.find_elements(By.TAG_NAME, "button"):
        if button.text == "Dalej":
            button.click()
            break
    else:
        raise SystemExit("no button Dalej on the code page")


def requests(driver):
    """The page's requests to the link service as the network log saw them."""
    out = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") != "Network.requestWillBeSent":
            continue
        request = message["params"]["request"]
        if not request["url"].startswith("http://127.0.0.1"):
            continue
        headers = {k.lower(): v for k, v in request.get("headers", {}).items()}
        out.append({"method": request["method"], "url": request["url"],
                    "accept": headers.get("accept", ""),
                    "content_type": headers.get("content-type", "")})
    return out


def main(argv):
    chromium, chromedriver, profile, shots, control, url, gone = argv[1:8]
    rest = argv[8:]
    code = None
    if "--code" in rest:
        at = rest.index("--code")
        code = rest[at + 1:at + 3]
        rest = rest[:at]
    files = rest
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--window-size=1280,1000", "--user-data-dir=" + profile):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=chromedriver, log_path=os.path.join(profile, "driver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    steps = Steps(driver, shots)
    prefix = "upload-code-" if code else "upload-"
    try:
        driver.get(url)
        if code:
            code_step(driver, steps, code[0], code[1])
        steps.report(prefix + "form")
        driver.find_element(By.ID, "upload-file").send_keys("\n".join(files))
        steps.wait_for("the picked rows", lambda s: len(s["rows"]) == len(files), 10)
        steps.report(prefix + "picked")
        if gone != "-":
            withdraw(driver, gone)
            steps.report(prefix + "withdrawn")
        for row in driver.execute_script(SEEN)["rows"]:
            if row["label"] != "Gotowe do wys\u0142ania":
                withdraw(driver, row["path"])
        steps.report(prefix + "ready")
        for row in driver.execute_script(SEEN)["rows"]:
            kind = row["path"].rsplit(".", 1)[-1]
            if kind in ("png", "txt"):
                preview(driver, steps, row["path"], prefix + "preview-" + kind)
        driver.find_element(By.ID, "upload-confirm").click()
        steps.wait_for("every row pending",
                       lambda s: s["rows"] and all(r["label"] == PENDING for r in s["rows"]), 60)
        steps.report(prefix + "pending")
        with open(os.path.join(control, "pending"), "w") as f:
            f.write("pending\n")
        steps.wait_for("every row accepted", lambda s: s["notice"] == ALL_ACCEPTED, 60)
        steps.report(prefix + "accepted")
        print(json.dumps({"step": "requests", "requests": requests(driver)}), flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    main(sys.argv)
