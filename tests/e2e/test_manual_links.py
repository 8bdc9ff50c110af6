"""The manual behind the help links: every anchor of the help table (read from
src/ui/help.cpp, so the two cannot drift apart) is an id of its page, every
internal link points at an id, every picture, style sheet and local file it
references exists, the SVG wiring diagrams parse, and the PNG pictures are
real PNG files of a sensible size."""
import os
import re
import struct
import unittest
import xml.etree.ElementTree as ET
from html.parser import HTMLParser
from urllib.parse import unquote, urlsplit

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MANUAL = os.path.join(SOURCE, "docs", "manual")
HELP_CPP = os.path.join(SOURCE, "src", "ui", "help.cpp")


def help_table():
    """(topic, file, anchor) of every HelpTopicTable row."""
    with open(HELP_CPP) as f:
        text = f.read()
    body = re.search(r"HelpTopicTable\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    assert body, "HelpTopicTable not found in help.cpp"
    rows = re.findall(r'\{\s*(\d+)\s*,\s*"([^"]*)"\s*,\s*"([^"]*)"\s*\}', body.group(1))
    return [(int(t), f, a) for t, f, a in rows]


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids = []
        self.links = []     # (tag, attribute, value)
        self.stack = []
        self.unclosed = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.append(a["id"])
        if tag == "a" and "name" in a:
            self.ids.append(a["name"])
        for attr in ("href", "src"):
            if a.get(attr):
                self.links.append((tag, attr, a[attr]))
        if tag not in ("img", "br", "meta", "link", "hr", "input"):
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if tag in self.stack:
            while self.stack and self.stack[-1] != tag:
                self.unclosed.append(self.stack.pop())
            self.stack.pop()


def parse(path):
    p = Page()
    with open(path, encoding="utf-8") as f:
        p.feed(f.read())
    p.close()
    return p


class ManualLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = help_table()
        cls.pages = {}
        for _, name, _ in cls.table:
            if name not in cls.pages:
                cls.pages[name] = parse(os.path.join(MANUAL, name))

    def test_the_table_was_read(self):
        self.assertGreaterEqual(len(self.table), 20)
        self.assertIn((210, "Dalvenor.htm", "Circuits"), self.table)

    def test_every_help_anchor_is_an_id_of_its_page(self):
        for topic, name, anchor in self.table:
            if anchor:
                self.assertIn(anchor, self.pages[name].ids, "topic %d: #%s missing in %s" % (topic, anchor, name))

    def test_ids_are_unique(self):
        for name, page in self.pages.items():
            dupes = sorted({i for i in page.ids if page.ids.count(i) > 1})
            self.assertEqual(dupes, [], name)

    def test_tags_are_closed(self):
        for name, page in self.pages.items():
            self.assertEqual(page.unclosed, [], name)
            self.assertEqual([t for t in page.stack if t not in ("html", "body")], [], name)

    def test_internal_links_and_referenced_files_exist(self):
        for name, page in self.pages.items():
            for tag, attr, value in page.links:
                url = urlsplit(value)
                if url.scheme in ("http", "https", "mailto"):
                    continue
                self.assertEqual(url.scheme, "", "%s: %s=%s" % (name, attr, value))
                if url.path:
                    target = os.path.normpath(os.path.join(MANUAL, unquote(url.path)))
                    self.assertTrue(target.startswith(MANUAL + os.sep), value)
                    self.assertTrue(os.path.isfile(target), "%s: %s=%s does not exist" % (name, attr, value))
                if url.fragment:
                    other = parse(target) if url.path and url.path != name else page
                    self.assertIn(url.fragment, other.ids, "%s: link to missing #%s" % (name, url.fragment))

    def test_pictures_parse(self):
        pictures = [v for page in self.pages.values() for t, a, v in page.links if t == "img"]
        self.assertTrue(any(p.endswith(".svg") for p in pictures))
        self.assertTrue(any(p.endswith(".png") for p in pictures))
        for rel in pictures:
            path = os.path.join(MANUAL, unquote(rel))
            if rel.endswith(".svg"):
                root = ET.parse(path).getroot()
                self.assertTrue(root.tag.endswith("svg"), rel)
                self.assertTrue(root.get("viewBox") or root.get("width"), rel + ": no size")
            elif rel.endswith(".png"):
                with open(path, "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", rel)
                w, h = struct.unpack(">II", head[16:24])
                self.assertTrue(16 <= w <= 1200 and 16 <= h <= 1200, "%s: %dx%d" % (rel, w, h))
                self.assertLess(os.path.getsize(path), 100 * 1024, rel + ": keep the pictures small")

    def test_every_file_of_the_images_folder_is_used(self):
        used = {os.path.normpath(unquote(urlsplit(v).path)) for page in self.pages.values()
                for _, _, v in page.links}
        for f in os.listdir(os.path.join(MANUAL, "images")):
            self.assertIn(os.path.join("images", f), used, "images/%s is not referenced" % f)


if __name__ == "__main__":
    unittest.main()
