"""Opens pages of the link web program in headless Chromium and reports, as
one JSON line per page, what the browser made of them: its console entries
about the content security policy, whether the inline stylesheet applied
(the computed colours against an unstyled blank page, in the light and the
dark scheme) and screenshots.

usage: links_browser.py <chromium> <chromedriver> <profile dir> <screenshot dir> <name>=<url>...
"""

import json
import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def styles(driver):
    return driver.execute_script(
        "const b = getComputedStyle(document.body);"
        "const sheets = Array.from(document.styleSheets);"
        "const home = document.querySelector('a[href=\"/\"]');"
        "return {color: b.color, background: b.backgroundColor, font: b.fontFamily,"
        " home: home ? getComputedStyle(home).backgroundColor : '',"
        " rules: sheets.reduce((n, s) => n + s.cssRules.length, 0)};")


def main(argv):
    chromium, chromedriver, profile, shots = argv[1:5]
    pages = [a.split("=", 1) for a in argv[5:]]
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--window-size=1280,900", "--user-data-dir=" + profile):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=chromedriver, log_path=os.path.join(profile, "driver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(20)
    try:
        driver.get("about:blank")
        unstyled = styles(driver)
        driver.get_log("browser")
        for name, url in pages:
            driver.get(url)
            seen = styles(driver)
            log = driver.get_log("browser")
            csp = [e["message"] for e in log if "Content Security Policy" in e.get("message", "")]
            shot = os.path.join(shots, name + ".png")
            driver.save_screenshot(shot)
            # The same page for a visitor who prefers the dark scheme.
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            dark = styles(driver)
            csp += [e["message"] for e in driver.get_log("browser")
                    if "Content Security Policy" in e.get("message", "")]
            driver.save_screenshot(os.path.join(shots, name + "-dark.png"))
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
            print(json.dumps({
                "name": name,
                "title": driver.title,
                "csp": csp,
                "rules": seen["rules"],
                "color": seen["color"],
                "background": seen["background"],
                "home": seen["home"],
                "dark_background": dark["background"],
                "styled": seen["color"] != unstyled["color"]
                          or seen["background"] != unstyled["background"]
                          or seen["font"] != unstyled["font"],
                "screenshot": shot,
            }), flush=True)
    finally:
        driver.quit()


if __name__ == "__main__":
    main(sys.argv)
