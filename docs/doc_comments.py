"""Doxygen input filter: the headers' plain // comments read as documentation.

The public headers document every declaration with the // comment block above
it (or a trailing // comment on a member); Doxygen reads those as /// and ///<.
A comment above several declarations without a blank line between them (a
group of getters and setters, say) documents each of them: the run is made a
member group, whose documentation Doxygen hands to every member
(DISTRIBUTE_GROUP_DOC). The headers keep one comment style.
"""

import re
import sys

BLOCK = re.compile(r"^(\s*)//(?!/)\s?(.*)$")
# The statistics' counter tables (X-macros) and the lines that make the
# fields of DeviceStatistics and ChannelStatistics from them: Doxygen is shown
# the fields they make, each documented by the table's own description and
# unit.
LITERALS = r'((?:"[^"]*"\s*)+)'
TABLES = [
    ("#define TAVI_LIDAR_DEVICE_COUNTERS(X)",
     re.compile(r"^(\s*)TAVI_LIDAR_DEVICE_COUNTERS\(TAVI_LIDAR_COUNTER_FIELD\)\s*$"),
     re.compile(r'X\((\w+),\s*\w+,\s*"[^"]*",\s*"[^"]*",\s*"([^"]*)",\s*' + LITERALS + r'\)')),
    ("#define TAVI_LIDAR_CHANNEL_COUNTERS(X)",
     re.compile(r"^(\s*)TAVI_LIDAR_CHANNEL_COUNTERS\(TAVI_LIDAR_CHANNEL_FIELD\)\s*$"),
     re.compile(r'X\((\w+),\s*\w+,\s*"[^"]*",\s*"([^"]*)",\s*' + LITERALS + r'\)')),
]


def table_rows(lines, start, row):
    """(name, unit, description) of each row of the table that `start` opens."""
    for i, line in enumerate(lines):
        if line.startswith(start):
            text = []
            while i < len(lines) and (not text or text[-1].endswith("\\")):
                text.append(lines[i].rstrip())
                i += 1
            joined = " ".join(t.rstrip("\\") for t in text)
            return [(name, unit, "".join(re.findall(r'"([^"]*)"', literals)))
                    for name, unit, literals in row.findall(joined)]
    return []
TRAILING = re.compile(r"^(.*?[;,{}]\s*)//(?!/)\s?(.*)$")


def convert(line):
    block = BLOCK.match(line)
    if block:
        return f"{block.group(1)}/// {block.group(2)}", True
    trailing = TRAILING.match(line)
    # (a // inside a string literal has an odd number of quotes before it)
    if trailing and trailing.group(1).count('"') % 2 == 0:
        return f"{trailing.group(1)}///< {trailing.group(2)}", False
    return line, False


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    tables = [(fields, table_rows(lines, start, row)) for start, fields, row in TABLES]
    out = []
    i = 0
    after_comment = False
    while i < len(lines):
        expanded = False
        for fields_line, rows in tables:
            fields = fields_line.match(lines[i])
            if fields and rows:
                indent = fields.group(1)
                out.extend(f"{indent}uint64_t {name} = 0;  ///< {description} ({unit})"
                           for name, unit, description in rows)
                expanded = True
        if expanded:
            after_comment = False
            i += 1
            continue
        text, is_comment = convert(lines[i])
        if is_comment:
            out.append(text)
            after_comment = True
            i += 1
            continue
        if after_comment and lines[i].strip():
            # The run of declarations the comment stands above.
            j = i
            while (j < len(lines) and lines[j].strip() and not BLOCK.match(lines[j])
                   and not lines[j].strip().startswith("}")
                   and not lines[j].strip().endswith(":")):
                j += 1
            run = lines[i:j]
            declarations = sum(1 for r in run if r.rstrip().endswith(";"))
            opens = any(r.rstrip().endswith("{") for r in run)
            if declarations >= 2 and not opens:
                indent = re.match(r"^\s*", run[0]).group(0)
                out.append(f"{indent}///@{{")
                out.extend(convert(r)[0] for r in run)
                out.append(f"{indent}///@}}")
                i = j
                after_comment = False
                continue
        after_comment = False
        out.append(text)
        i += 1
    print("\n".join(out))


main()
