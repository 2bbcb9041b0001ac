#!/usr/bin/env python3
"""Reads a vCard file with a third-party parser (python3-vobject) and prints
one line a card: FN, N's family and given names, EMAIL, NOTE, CATEGORIES,
KIND and the number of MEMBERs, tab-separated, UTF-8."""
import sys

import vobject


def value(card, name):
    entries = card.contents.get(name)
    return entries[0].value if entries else ""


def main(path):
    with open(path, encoding="utf-8", newline="") as stream:
        text = stream.read()
    for card in vobject.readComponents(text, validate=True):
        n = value(card, "n")
        family = n.family if n else ""
        given = n.given if n else ""
        categories = value(card, "categories")
        fields = [value(card, "fn"), family, given, value(card, "email"), value(card, "note"),
                  ",".join(categories) if categories else "", value(card, "kind"),
                  str(len(card.contents.get("member", [])))]
        print("\t".join(fields))


if __name__ == "__main__":
    main(sys.argv[1])
