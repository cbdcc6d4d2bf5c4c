#!/usr/bin/env python3
"""Writes the manual pages zandreld(8) and zandrelctl(1) from the README.

The README is the one source: each page is a list of README sections (by
heading) under manual-page section names, converted from the README's small
Markdown subset (paragraphs, bullet lists, indented examples, tables, inline
code) to roff. A heading that is missing fails the build, so a renamed README
section cannot silently drop out of the pages.

    make-manpages.py README.md OUTPUT_DIR VERSION
"""
import re
import sys
from pathlib import Path

PAGES = {
    "zandreld.8": {
        "title": ("ZANDRELD", "8", "System Administration"),
        "name": "zandreld \\- universes of the local rootful Podman, and their moves between hosts",
        "synopsis": [".B zandreld"],
        "sections": [
            ("DESCRIPTION", "# zandreld"),
            ("MOVING A UNIVERSE", "## Moving a universe to another host"),
            ("ENVIRONMENT", "## Configuration"),
            ("NOTES", "## Operations notes"),
        ],
        "see_also": ".BR zandrelctl (1),\n.BR podman (1),\n.BR systemd.service (5)",
    },
    "zandrelctl.1": {
        "title": ("ZANDRELCTL", "1", "User Commands"),
        "name": "zandrelctl \\- talk to zandreld, move a universe between hosts, check a handoff, prune the log",
        "synopsis": [
            ".B zandrelctl\n[\\fB\\-\\-compact\\fR] \\fIOPERATION\\fR [\\fIkey\\fB=\\fIvalue\\fR ...]",
            ".B zandrelctl migrate\n\\fINAME UNIVERSE_UUID DESTINATION\\fR [\\fIoptions\\fR]",
            ".B zandrelctl verify-handoff\n\\fIDIR\\fR",
            ".B zandrelctl prune-observations\n[\\fB\\-\\-older\\-than\\fI AGE\\fR] [\\fB\\-\\-keep\\fI ROWS\\fR]",
        ],
        "sections": [
            ("DESCRIPTION", "## Talking to the daemon"),
            ("MIGRATE", "### With one command: `zandrelctl migrate`"),
            ("NOTES", "## Operations notes"),
        ],
        "see_also": ".BR zandreld (8),\n.BR rsync (1),\n.BR ssh (1)",
    },
}


def sections(readme):
    """Heading line -> its body lines (up to the next heading of any level)."""
    found, current = {}, None
    for line in readme.splitlines():
        if line.startswith("#"):
            current = line.strip()
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def inline(text):
    text = escape(text)
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    text = re.sub(r"\*([^*]+)\*", r"\\fI\1\\fR", text)
    return text


def line_start(text):
    # A roff line may not begin with a dot or an apostrophe.
    return "\\&" + text if text[:1] in (".", "'") else text


def convert(lines):
    out, paragraph, i = [], [], 0

    def flush():
        if paragraph:
            out.append(".PP")
            out.append(line_start(inline(" ".join(paragraph))))
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if not line.strip():
            flush()
            i += 1
        elif line.startswith("    "):
            flush()
            out.append(".PP\n.RS 4\n.nf")
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                out.append(line_start(escape(lines[i][4:])))
                i += 1
            while out[-1] == "":
                out.pop()
            out.append(".fi\n.RE")
        elif line.startswith("- "):
            flush()
            item = [line[2:].strip()]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.append('.IP \\(bu 2')
            out.append(line_start(inline(" ".join(item))))
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                if not all(re.fullmatch(r"-+", c) for c in cells):
                    rows.append(cells)
                i += 1
            out.append(".TS\nallbox tab(\t);\n" + " ".join(["l"] * (len(rows[0]) - 1) + ["lx"]) + ".")
            for n, row in enumerate(rows):
                cells = [inline(c) for c in row]
                if n == 0:
                    cells = ["\\fB" + c + "\\fR" for c in cells]
                out.append("\t".join("T{\n" + line_start(c) + "\nT}" for c in cells))
            out.append(".TE")
        else:
            paragraph.append(line.strip())
            i += 1
    flush()
    return out


def page(name, page_def, found, version):
    title, number, manual = page_def["title"]
    out = ['.\\" Generated from README.md by packaging/make-manpages.py; edit the README.',
           '.TH %s %s "" "zandrel %s" "%s"' % (title, number, version, manual),
           ".SH NAME", page_def["name"], ".SH SYNOPSIS"]
    for n, synopsis in enumerate(page_def["synopsis"]):
        if n:
            out.append(".br")
        out.append(synopsis)
    for section, heading in page_def["sections"]:
        if heading not in found:
            sys.exit("make-manpages: README.md has no heading %r (for %s)" % (heading, name))
        out.append(".SH " + section)
        out.extend(convert(found[heading]))
    out.append(".SH SEE ALSO")
    out.append(page_def["see_also"])
    return "\n".join(out) + "\n"


def main():
    readme, target, version = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
    found = sections(Path(readme).read_text(encoding="utf-8"))
    target.mkdir(parents=True, exist_ok=True)
    for name, page_def in PAGES.items():
        (target / name).write_text(page(name, page_def, found, version), encoding="utf-8")


if __name__ == "__main__":
    main()
