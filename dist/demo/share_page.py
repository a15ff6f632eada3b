"""Opens a share's address in headless Chromium as a visitor would (following
its redirect to the listing), saves a PNG of the whole page and prints one
JSON object: the address reached, the title, the listed names and the
page's width and height in pixels, which are the PNG's.

usage: share_page.py <source dir> <chromium> <chromedriver> <profile dir> <png> <url>
"""
import base64
import json
import math
import os
import sys


def main(argv):
    src, chromium, chromedriver, profile, png, url = argv[1:7]
    # The tests' browser driver, read where it lies; no cache beside it.
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(src, "tests"))
    import links_share_browser

    # The demo's certificate is its own; one device pixel per CSS pixel.
    driver = links_share_browser.start(chromium, chromedriver, profile,
                                       ("--ignore-certificate-errors",
                                        "--force-device-scale-factor=1"))
    try:
        driver.get(url)
        names = driver.execute_script(
            "return Array.from(document.querySelectorAll('.file-name a'))"
            ".map(e => e.textContent);")
        size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        width, height = math.ceil(size["width"]), math.ceil(size["height"])
        shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
        with open(png, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        # The visit token stays out of the evidence, as out of the web log.
        print(json.dumps({"url": driver.current_url.split("?", 1)[0], "title": driver.title,
                          "names": names, "width": width, "height": height,
                          "screenshot": png}))
    finally:
        driver.quit()


if __name__ == "__main__":
    main(sys.argv)
