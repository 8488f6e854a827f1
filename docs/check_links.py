"""Checks the Markdown files' relative links.

Every relative link of README.md, CONTRIBUTING.md and docs/**/*.md must name a
file or directory of the source tree, and every #anchor (in the same file or in
another Markdown file) a heading of that file, with the anchors GitHub makes
from headings: lower case, punctuation dropped, spaces turned into hyphens,
repeated headings numbered (-1, -2, ...). Code spans and fenced code blocks
are not read. Prints one line per broken link and exits 1 when there is any.

Usage: check_links.py SOURCE_DIR
"""

import pathlib
import re
import sys

LINK = re.compile(r"(?<!\!)\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
EXPLICIT_ID = re.compile(r"\s*\{#([\w-]+)\}\s*$")


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    text = EXPLICIT_ID.sub("", heading)
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found = set()
        counts = {}
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            match = HEADING.match(line)
            if not match:
                continue
            explicit = EXPLICIT_ID.search(match.group(2))
            if explicit:
                found.add(explicit.group(1))
            base = slug(match.group(2))
            n = counts.get(base, 0)
            counts[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def markdown_files(root):
    files = [root / "README.md", root / "CONTRIBUTING.md"]
    files += sorted((root / "docs").rglob("*.md"))
    return [f for f in files if f.is_file()]


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    broken = []
    checked = 0
    for source in markdown_files(root):
        for number, line in prose_lines(source.read_text(encoding="utf-8")):
            for target in LINK.findall(CODE_SPAN.sub("", line)):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, mailto:, ...
                    continue
                checked += 1
                place = f"{source.relative_to(root)}:{number}: {target}"
                file_part, _, anchor = target.partition("#")
                linked = (source.parent / file_part).resolve() if file_part else source
                if not linked.exists():
                    broken.append(f"{place}: no such file")
                    continue
                if not str(linked).startswith(str(root)):
                    broken.append(f"{place}: outside the source tree")
                    continue
                if anchor:
                    if linked.suffix != ".md" or linked.is_dir():
                        broken.append(f"{place}: an anchor into a file that is not Markdown")
                    elif anchor not in anchors(linked):
                        broken.append(f"{place}: no heading makes #{anchor}")
    for line in broken:
        print(line)
    print(f"{checked} relative links checked, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
