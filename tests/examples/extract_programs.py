#!/usr/bin/env python3
"""Writes the complete programs of a Markdown page to files.

    extract_programs.py PAGE.md LANGUAGE MARKER OUTPUT_DIR STEM

Every fenced block of LANGUAGE (```cpp, ```python) whose text contains
MARKER becomes OUTPUT_DIR/STEM_<n>.<ext>, numbered from 1 in page order.
Prints the file names written, one a line. Old files of the stem go first.
"""

import pathlib
import re
import sys

EXTENSIONS = {"cpp": "cpp", "python": "py"}


def blocks(text, language):
    return re.findall(r"^```" + re.escape(language) + r"\n(.*?)^```\s*$", text, re.S | re.M)


def main():
    page, language, marker, output, stem = sys.argv[1:6]
    out = pathlib.Path(output)
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob(f"{stem}_*.{EXTENSIONS[language]}"):
        old.unlink()
    text = pathlib.Path(page).read_text(encoding="utf-8")
    chosen = [b for b in blocks(text, language) if marker in b]
    for n, block in enumerate(chosen, 1):
        path = out / f"{stem}_{n}.{EXTENSIONS[language]}"
        path.write_text(block, encoding="utf-8")
        print(path)


if __name__ == "__main__":
    main()
