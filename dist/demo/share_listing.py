"""Reads a share's listing page on standard input and prints what a visitor
can follow from it: one "file <name> <address>" line per listed file, in the
page's order, and "bundle all <address>" for the bundle form's action, where
the button "all" asks for every file.

usage: share_listing.py < listing.html
"""
import sys
from html.parser import HTMLParser


class Listing(HTMLParser):
    def __init__(self):
        super().__init__()
        self.files = []      # [name, address]
        self.bundle = ""
        self._name = None    # the file link being read
        self._depth = 0      # inside <span class="file-name">

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "form" and "bundle-form" in classes:
            self.bundle = a.get("action", "")
        elif tag == "span" and "file-name" in classes:
            self._depth = 1
        elif tag == "span" and self._depth:
            self._depth += 1
        elif tag == "a" and self._depth and a.get("href"):
            self._name = [a["href"], ""]

    def handle_endtag(self, tag):
        if tag == "a" and self._name is not None:
            self.files.append([self._name[1], self._name[0]])
            self._name = None
        elif tag == "span" and self._depth:
            self._depth -= 1

    def handle_data(self, data):
        if self._name is not None:
            self._name[1] += data


def main():
    page = Listing()
    page.feed(sys.stdin.read())
    page.close()
    for name, address in page.files:
        # Names become file names of the visitor's copies.
        if not name or name.startswith(".") or "/" in name or any(
                c.isspace() for c in name + address):
            sys.exit("share_listing.py: a listed name or address is unusable: %r" % name)
        print("file", name, address)
    if page.bundle:
        print("bundle", "all", page.bundle)


if __name__ == "__main__":
    main()
