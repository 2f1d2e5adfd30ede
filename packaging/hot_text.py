#!/usr/bin/env python3
"""Writes packaging/hot_text.ld: the code one capture executes, laid out together, and a table
of the cache lines it executes there, which platform/hot_code.cpp prefetches after an idle spell.

Usage: hot_text.py LINK_MAP BINARY_NAME CALLGRIND_OUT... [--rest CALLGRIND_OUT...] > packaging/hot_text.ld

Each CALLGRIND_OUT is a callgrind profile (--dump-instr=yes) of the layer's binary over a few
captures only (bench/hot_text.sh makes them, over HTTP and HTTPS); what any of them executed
is listed. The profiles after --rest are of everything else the process runs until it idles
(start-up, the other threads): that code is laid out right after the capture's, without lines
to warm, so that the pages a process touches by then are few; the kernel maps a file's pages
in blocks around each one touched, and scattered code makes most of the binary resident.
LINK_MAP is the map file of that same link (build/layer-*/TarnwickLogServer.map). Every input
section holding an executed instruction is placed, in the order the profiled link had them,
after a symbol of its own; the table lists each run of executed 64-byte lines as that symbol
plus the run's offset, less the laid-out code's start, with the run's length in the word's high
bits (platform/hot_code.h), so the linker works out the offsets. After a code change an offset may point
a little off within its function, or past it: a prefetch of any address is harmless, and the
list is made again now and then.
"""
import re
import sys

LINE = 64
# A section shared by a whole object (no function sections) is placed only when small: a
# large one would bring its cold code along.
MAX_SHARED_SECTION = 64 * 1024
GENERIC = (".text", ".text.hot", ".text.unlikely", ".text.startup")


def executed_addresses(path, binary):
    obs, ob, pos, out = {}, None, 0, set()
    for line in open(path, errors="replace"):
        if line.startswith(("ob=", "cob=")):
            m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
            if m:
                if m.group(2):
                    obs[m.group(1)] = m.group(2).strip()
                if line.startswith("ob="):
                    ob = obs.get(m.group(1))
            continue
        if not line[:1] or line[0] not in "0123456789+-*":
            continue
        tok = line.split()[0]
        if tok.startswith("0x"):
            pos = int(tok, 16)
        elif tok[0] in "+-":
            step = int(tok[1:], 16) if tok[1:].startswith("0x") else int(tok[1:])
            pos += step if tok[0] == "+" else -step
        elif tok != "*":
            continue
        # Valgrind names only the binary's .text after it: code laid out before it comes as "???".
        if ob and (ob.endswith(binary) or ob == "???"):
            out.add(pos)
    return out


def input_sections(path):
    """(start, size, section, object) of every .text input section placed by the link."""
    out, pending = [], None
    for line in open(path, errors="replace"):
        m = re.match(r"^ (\.text\S*)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^ (\.text\S*)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m and (m.group(1) or pending):
            out.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1) or pending, m.group(4).strip()))
        pending = None
    return sorted(out)


def pattern(section, obj):
    """The one input section: archive.a(member.o) -> *archive.a:member.o(section)."""
    m = re.match(r"(?:.*/)?([^/(]+\.a)\(([^)]+)\)$", obj)
    if m:
        return "*%s:%s(%s)" % (m.group(1), m.group(2), section)
    return "*%s(%s)" % (obj.rsplit("/", 1)[-1], section)


def executed_sections(sections, hot, seen):
    """(pattern, executed line offsets) of the sections holding any of the sorted addresses
    `hot`, in link order, leaving out those in `seen` (which it extends)."""
    placed, i = [], 0
    for start, size, section, obj in sections:
        while i < len(hot) and hot[i] < start:
            i += 1
        j = i
        lines = set()
        while j < len(hot) and hot[j] < start + size:
            lines.add((hot[j] - start) // LINE * LINE)
            j += 1
        if not lines or section.startswith(".text.unlikely") or section.endswith(".cold"):
            continue
        if section in GENERIC and size > MAX_SHARED_SECTION:
            continue
        p = pattern(section, obj)
        if p in seen:
            continue
        seen.add(p)
        placed.append((p, sorted(lines)))
    return placed


OFFSET_BITS, MAX_RUN = 24, 256  # a table word's split, as platform/hot_code.h reads it


def runs(lines):
    """(first offset, count) of each run of consecutive lines in the sorted offsets, at most
    MAX_RUN lines a run."""
    out = []
    for off in lines:
        if out and out[-1][0] + out[-1][1] * LINE == off and out[-1][1] < MAX_RUN:
            out[-1][1] += 1
        else:
            out.append([off, 1])
    return out


def main():
    link_map, binary, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    split = args.index("--rest") if "--rest" in args else len(args)
    profiles, rest = args[:split], args[split + 1:]
    sections, seen = input_sections(link_map), set()

    def executed(paths):
        return sorted(set().union(*(executed_addresses(p, binary) for p in paths)))

    placed = executed_sections(sections, executed(profiles), seen)
    warm = executed_sections(sections, executed(rest), seen)
    out = ["/* Made by bench/hot_text.sh from a profile of the layer's binary; see platform/hot_code.h. */",
           "SECTIONS", "{", "  .text.tw_hot : ALIGN(64)", "  {", "    tw_hot_text_begin = .;"]
    for n, (p, _) in enumerate(placed):
        out.append("    tw_hot_s%d = .; %s" % (n, p))
    out.append("    tw_hot_text_end = .;")
    for p, _ in warm:
        out.append("    " + p)
    out += ["    tw_warm_text_end = .;", "  }", "}", "INSERT BEFORE .text;", "",
            "SECTIONS", "{", "  .rodata.tw_hot_lines (READONLY) : ALIGN(64)", "  {", "    tw_hot_lines_begin = .;"]
    table = [runs(lines) for _, lines in placed]
    for n, section_runs in enumerate(table):
        out.append("    " + " ".join("LONG(((%d - 1) << %d) | (tw_hot_s%d + %d - tw_hot_text_begin))"
                                     % (k, OFFSET_BITS, n, off) for off, k in section_runs))
    out += ["    tw_hot_lines_end = .;", "  }", "}", "INSERT AFTER .rodata;"]
    print("\n".join(out))
    sys.stderr.write("%d sections, %d lines in %d runs; %d sections besides\n"
                     % (len(placed), sum(len(l) for _, l in placed), sum(len(r) for r in table),
                        len(warm)))


if __name__ == "__main__":
    main()
