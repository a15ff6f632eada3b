"""Walks a visitor through the share pages of the link web program in
headless Chromium and reports, as one JSON line per page, what the browser
shows: the names of the listing in document order, the owner colour as
computed, how often the top bar draws the symbol's shape, the console
entries about the content security policy, and a screenshot, with the
page's colours and a second screenshot under the dark colour scheme. The
recipient page is taken in its three states by pressing its buttons as a
visitor would. A listing with bundles ("bundle") is taken as shown, after
"Pobierz zaznaczone" with nothing ticked, and after ticking the first file
and pressing it again, when the report also names the files downloaded.

usage: links_share_browser.py <chromium> <chromedriver> <profile dir> <screenshot dir>
       listing|password|recipient|bundle <url>
"""

import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait


def downloads(directory, wait):
    """The finished downloads, waiting up to `wait` seconds for the first."""
    end = time.time() + wait
    while True:
        names = sorted(n for n in os.listdir(directory)
                       if not n.startswith(".") and not n.endswith(".crdownload"))
        if names or time.time() > end:
            return names
        time.sleep(0.1)


LOOK = ("const root = getComputedStyle(document.documentElement);"
        "const body = getComputedStyle(document.body);"
        "return {paper: root.getPropertyValue('--paper').trim(),"
        " ink: root.getPropertyValue('--ink').trim(),"
        " background: body.backgroundColor, color: body.color};")


def scheme(driver, value):
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": value}]})


def dark_look(driver, shots, name):
    """The page's colours and a screenshot under the dark colour scheme,
    leaving the page light again."""
    scheme(driver, "dark")
    try:
        look = driver.execute_script(LOOK)
        look["screenshot"] = os.path.join(shots, name + "-dark.png")
        driver.save_screenshot(look["screenshot"])
    finally:
        scheme(driver, "light")
    return look


def submit(driver, css):
    """Presses the button `css` and waits (10 s at most) for the page its
    form answers with, so that nothing is read from the page before."""
    old = driver.find_element(By.TAG_NAME, "html")
    driver.find_element(By.CSS_SELECTOR, css).click()
    WebDriverWait(driver, 10).until(expected_conditions.staleness_of(old))
    WebDriverWait(driver, 10).until(
        lambda d: d.execute_script("return document.readyState") == "complete")


def report(driver, shots, name, extra=None):
    seen = driver.execute_script(
        "const q = s => Array.from(document.querySelectorAll(s));"
        "const mark = document.querySelector('.brand-symbol');"
        "const shape = document.querySelector('.topbar .brand-symbol path');"
        "return {names: q('.folder-name, .file-name a').map(e => e.textContent),"
        " links: q('.file-name a, .download-link').map(e => e.getAttribute('href')),"
        " forms: q('form').length,"
        " boxes: q('input[type=checkbox][name=object]').length,"
        " buttons: q('button').map(e => e.textContent.trim()),"
        " accent: mark ? getComputedStyle(mark).color : '',"
        " marks: shape ? q('.topbar path').filter("
        "   p => p.getAttribute('d') === shape.getAttribute('d')).length : 0,"
        " logo: q('img.owner-logo').length,"
        " text: document.body.innerText};")
    csp = [e["message"] for e in driver.get_log("browser")
           if "Content Security Policy" in e.get("message", "")]
    shot = os.path.join(shots, name + ".png")
    driver.save_screenshot(shot)
    seen.update({"name": name, "title": driver.title, "csp": csp, "screenshot": shot,
                 "light": driver.execute_script(LOOK), "dark": dark_look(driver, shots, name)})
    seen.update(extra or {})
    print(json.dumps(seen), flush=True)


def start(chromium, chromedriver, profile, extra=()):
    """Headless Chromium under chromedriver, its profile, driver log and
    downloads (<profile>/downloads) in `profile`; `extra` adds switches."""
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--window-size=1280,900", "--user-data-dir=" + profile,
                *extra):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    saved = os.path.join(profile, "downloads")
    os.makedirs(saved, exist_ok=True)
    options.add_experimental_option("prefs", {"download.default_directory": saved,
                                              "download.prompt_for_download": False})
    service = Service(executable_path=chromedriver, log_path=os.path.join(profile, "driver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    return driver


def main(argv):
    chromium, chromedriver, profile, shots, kind, url = argv[1:7]
    saved = os.path.join(profile, "downloads")
    driver = start(chromium, chromedriver, profile)
    try:
        driver.get(url)
        report(driver, shots, "share-" + kind)
        if kind == "bundle":
            submit(driver, "button.bundle-selected")
            report(driver, shots, "share-bundle-notice")
            driver.find_element(By.CSS_SELECTOR, "input[name=object]").click()
            driver.find_element(By.CSS_SELECTOR, "button.bundle-selected").click()
            report(driver, shots, "share-bundle-ticked", {"downloads": downloads(saved, 15)})
            return
        if kind != "recipient":
            return
        submit(driver, "button[value=send]")
        report(driver, shots, "share-recipient-sent")
        driver.find_element(By.ID, "code").send_keys("00000000")
        submit(driver, "form.access-form button[type=submit]")
        report(driver, shots, "share-recipient-invalid")
    finally:
        driver.quit()


if __name__ == "__main__":
    main(sys.argv)
