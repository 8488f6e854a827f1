"""Doxygen input filter: the guide's Markdown pages as reference pages.

The pages are written for a Markdown viewer: links name files relative to the
page and anchors are the ones a viewer makes from headings. Doxygen needs
labels instead, so each page gets one (docs/guide/cli.md: guide_cli), each
heading one made from the page's and the heading's (guide_cli_exit_status),
and every link to a page of the reference, with or without an anchor, points
at the label. Links to files that are not pages of the reference (README.md,
a source file) keep their text and drop the target. Fenced code blocks and
pages that already carry a label (the main page) pass unchanged.

Usage (by Doxygen): doc_markdown.py FILE.md
"""

import pathlib
import re
import sys

DOCS = pathlib.Path(__file__).resolve().parent
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
LINK = re.compile(r"(?<!\!)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^()\s]+)\)")
CODE_SPAN = re.compile(r"(`+[^`]*`+)")


def page_label(path):
    relative = path.resolve().relative_to(DOCS).with_suffix("")
    return "_".join(relative.parts)


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text.strip().lower())
    return text.replace(" ", "-")


def label(page, anchor):
    return page + "_" + anchor.replace("-", "_")


def is_page(path):
    try:
        path.resolve().relative_to(DOCS)
    except ValueError:
        return False
    return path.suffix == ".md" and path.is_file()


def rewrite_links(text, source):
    def replace(match):
        words, target = match.group(1), match.group(2)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("@ref"):
            return match.group(0)
        file_part, _, anchor = target.partition("#")
        linked = (source.parent / file_part) if file_part else source
        if not is_page(linked):
            return words
        page = page_label(linked)
        return f"[{words}](@ref {label(page, anchor) if anchor else page})"

    # Links are found with code spans masked, so that a link inside a code
    # span stays as it is and a code span inside a link's text is kept.
    masked = CODE_SPAN.sub(lambda m: "x" * len(m.group(0)), text)
    out = []
    last = 0
    for match in LINK.finditer(masked):
        original = LINK.match(text, match.start())
        out.append(text[last:match.start()])
        out.append(replace(original) if original and original.end() == match.end()
                   else text[match.start():match.end()])
        last = match.end()
    out.append(text[last:])
    return "".join(out)


def main():
    source = pathlib.Path(sys.argv[1])
    text = source.read_text(encoding="utf-8")
    if not is_page(source) or re.search(r"^#[^#].*\{#[\w-]+\}\s*$", text, re.M):
        sys.stdout.write(text)
        return
    page = page_label(source)
    counts = {}
    fenced = False
    titled = False
    out = []
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
        heading = None if fenced else HEADING.match(line)
        if heading:
            level, title = heading.groups()
            if len(level) == 1 and not titled:
                titled = True
                line = f"{level} {title} {{#{page}}}"
            else:
                base = slug(title)
                n = counts.get(base, 0)
                counts[base] = n + 1
                anchor = base if n == 0 else f"{base}-{n}"
                line = f"{level} {rewrite_links(title, source)} {{#{label(page, anchor)}}}"
        elif not fenced:
            line = rewrite_links(line, source)
        out.append(line)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
