#!/usr/bin/env python3
"""Writes the seed corpus of the book fuzzer into fuzz/corpus/."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")


def text(s):
    b = s.encode("latin-1")
    return bytes([len(b)]) + b


def person(i, name, address, comment="", spare=0):
    return struct.pack("<H", (i & 0x0FFF) | (spare << 12)) + text(name) + text(address) + text(comment)


def group(i, name, members, comment=""):
    body = bytes([len(members)]) + b"".join(struct.pack("<H", m) for m in members)
    return struct.pack("<H", (i & 0x0FFF) | 0x8000) + text(name) + body + text(comment)


def book(entries, count=None, mark=2):
    return bytes([mark]) + struct.pack("<H", len(entries) if count is None else count) + b"".join(entries)


seeds = {
    "empty": book([]),
    "example-28-bytes": book([person(1, "Ann Lee", "al"), group(2, "Team", [1])]),
    "persons-sorted": book([person(1, "Ann Alpha", "a", "c1"), person(2, "Bob Beta", "b"),
                            person(3, "Jan van%Dijk", "jd")]),
    "out-of-order": book([person(5, "Ed Smith", "e"), person(4, "Di Smith", "d"),
                          person(3, "Cy Jones", "c"), person(2, "Bo Smith", "b"),
                          person(1, "Al Smith", "a")]),
    "nested-groups": book([person(1, "Ann Lee", "al"), person(2, "Bob Ray", "br"),
                           group(3, "Sub", [2]), group(4, "Team", [1, 3, 9, 1], "t")]),
    "cycle": book([group(1, "Inner", [2, 5, 4]), person(2, "Ann Lee", "al"), group(3, "Mid", [1, 2]),
                   group(4, "Outer", [3, 4]), person(5, "Zed Zulu", "zz")]),
    "high-count-bits-and-trailing": book([person(1, "A", ""), group(2, "G", [])], count=0xF002)
    + b"\x02\x01\x00junk",
    "odd-names": book([person(7, "  ", "x"), person(7, "a %b", "y", spare=5), person(9, "a%", "z"),
                       person(1, "Cher ", "c"), person(2, "\xe9l\xe8ve \xc9cole", "e"),
                       group(3, "Sales%Team", [7, 9, 4096, 65535])]),
    "repeated-members": book([person(1, "P One", "p")] +
                             [group(2 + g, "G%d" % g, [1, 2 + g + 1, 2 + g + 1] if g < 5 else [1])
                              for g in range(6)]),
    "bad-mark": book([person(1, "Ann Lee", "al")], mark=3),
    "truncated": book([person(1, "Ann Lee", "al"), person(2, "Bob Ray", "br")])[:-3],
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
