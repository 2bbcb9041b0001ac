#!/usr/bin/env python3
"""abm sync stopped after each of its file-system calls in turn, then run
once cleanly, ends where an uninterrupted run ends.

A book and a vdir, synced once, then changed on both sides so that one run
adds, replaces and deletes entries, writes, rewrites and removes cards,
keeps a conflict twice, makes a group of a category, sets members, keeps
out a card the book cannot hold while its entry is edited, joins a
multi-line note, renames a group of six in the book and one of three in the
vdir, deletes a group and moves members between groups.  The
run is traced once to list its file-system calls; then for each call a copy
of the same start is synced under strace with SIGKILL on entering that call
(so every call before it has completed), and one clean sync follows.  The
book, the cards and the state must be those of the uninterrupted run (UIDs
the runs make at random are compared by the card that holds them), with no
duplicate, and a second clean sync must have nothing to do.

usage: kill_points_test.py ABM
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ABM = sys.argv[1]
CALLS = ["openat", "creat", "write", "pwrite64", "rename", "renameat", "renameat2",
         "unlink", "unlinkat", "fsync", "fdatasync", "syncfs", "ftruncate", "mkdir", "fchmod"]
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def abm(book, *args, check=True):
    run = subprocess.run([ABM, "-C", book, *args], capture_output=True, text=True)
    if check and run.returncode not in (0, 1):
        raise SystemExit("abm %s failed (%d): %s" % (" ".join(args), run.returncode, run.stderr))
    return run


def card(uid, name, email, more=()):
    lines = ["BEGIN:VCARD", "VERSION:4.0", "UID:" + uid, "FN:" + name, "EMAIL:" + email]
    lines += list(more) + ["END:VCARD"]
    return "".join(line + "\r\n" for line in lines)


def edit_card(vdir, name, old, new):
    for file in os.listdir(vdir):
        path = os.path.join(vdir, file)
        if not file.endswith(".vcf"):
            continue
        text = open(path, newline="").read()
        if "FN:" + name + "\r\n" in text:
            assert old in text, (old, text)
            open(path, "w", newline="").write(text.replace(old, new))
            return
    raise SystemExit("no card of " + name)


def edit_group(vdir, name, old, new):
    for file in os.listdir(vdir):
        path = os.path.join(vdir, file)
        if not file.endswith(".vcf"):
            continue
        text = open(path, newline="").read()
        if "KIND:group" in text and "FN:" + name + "\r\n" in text:
            open(path, "w", newline="").write(text.replace(old, new))
            return
    raise SystemExit("no group card of " + name)


def remove_card(vdir, name):
    for file in os.listdir(vdir):
        path = os.path.join(vdir, file)
        if file.endswith(".vcf") and "FN:" + name + "\r\n" in open(path, newline="").read():
            os.remove(path)
            return
    raise SystemExit("no card of " + name)


def index_of(book, name):
    listing = abm(book, "list").stdout
    for line in listing.splitlines()[1:]:
        if "  " + name + "  " in line:
            return line.split()[0]
    raise SystemExit("no entry " + name + " in " + listing)


def make_start(root):
    book, vdir = os.path.join(root, "book"), os.path.join(root, "vdir")
    for name, address in [("Ann Lee", "ann@x"), ("Bob Roe", "bob@x"), ("Eve Fox", "eve@x"),
                          ("Fay Kim", "fay@x"), ("Gus Orr", "gus@x"), ("Hal Ng", "hal@x"),
                          ("Ida Lim", "ida@x")]:
        abm(book, "add", name, address)
    abm(book, "group", "new", "Club")
    abm(book, "group", "add", "Club", "Ann Lee", "Bob Roe", "Hal Ng")
    crew = [("Jay Ash", "jay@x"), ("Kay Bay", "kay@x"), ("Lou Cox", "lou@x"), ("Max Day", "max@x"),
            ("Ned Elm", "ned@x"), ("Oli Fir", "oli@x")]
    band = [("Pat Gum", "pat@x"), ("Rex Hay", "rex@x"), ("Sam Ivy", "sam@x")]
    for name, address in crew + band + [("Tom Jay", "tom@x"), ("Uma Kew", "uma@x")]:
        abm(book, "add", name, address)
    for group, members in (("Crew", crew), ("Band", band), ("Old", [("Tom Jay", ""),
                                                                     ("Uma Kew", "")])):
        abm(book, "group", "new", group)
        abm(book, "group", "add", group, *[name for name, _ in members])
    abm(book, "sync", vdir)
    # Groups: renamed in the book, renamed in the vdir, deleted, members moved.
    abm(book, "edit", "--name", "Crew2", "Crew")
    abm(book, "delete", "Old")
    abm(book, "group", "add", "Club", "Eve Fox")
    abm(book, "group", "remove", "Club", "Hal Ng")
    edit_group(vdir, "Band", "FN:Band", "FN:Band2")
    # The book's side.
    abm(book, "add", "Dora Poe", "dora@x")
    abm(book, "edit", "--comment", "met in Rome", index_of(book, "Eve Fox"))
    abm(book, "delete", index_of(book, "Fay Kim"))
    abm(book, "edit", "--address", "gus@book", index_of(book, "Gus Orr"))
    abm(book, "edit", "--comment", "waits", index_of(book, "Ida Lim"))
    # The vdir's side.
    edit_card(vdir, "Ann Lee", "EMAIL:ann@x", "EMAIL:ann@new")
    remove_card(vdir, "Bob Roe")
    edit_card(vdir, "Gus Orr", "EMAIL:gus@x", "EMAIL:gus@phone\r\nTEL:555")
    edit_card(vdir, "Hal Ng", "EMAIL:hal@x", "EMAIL:hal@x\r\nTEL:777")
    edit_card(vdir, "Ida Lim", "FN:Ida Lim", "FN:Ida Lim, 100% held out")
    with open(os.path.join(vdir, "carl.vcf"), "w", newline="") as out:
        out.write(card("carl", "Carl Dee", "carl@x", ["CATEGORIES:Team"]))
    with open(os.path.join(vdir, "joy.vcf"), "w", newline="") as out:
        out.write(card("joy", "Joy Ito", "joy@x", ["NOTE:one\\ntwo"]))
    return book, vdir


def copy_start(start, into):
    shutil.rmtree(into, ignore_errors=True)
    shutil.copytree(start, into, symlinks=True)
    return os.path.join(into, "book"), os.path.join(into, "vdir")


def sync(book, vdir, strace=()):
    env = dict(os.environ)
    if strace:
        # A sanitizer build's leak check stops the process the way a tracer
        # does, and cannot run under strace; the untraced runs keep it.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return subprocess.run([*strace, ABM, "-C", book, "sync", vdir], capture_output=True,
                          text=True, env=env)


def outcome(book, vdir):
    """The book, the cards and the state, with random UIDs named by their card."""
    cards = {}
    for file in sorted(os.listdir(vdir)):
        if file.endswith(".vcf"):
            cards[file] = open(os.path.join(vdir, file), "rb").read().decode()
    names = {}
    for file, text in cards.items():
        uid = re.search(r"^UID:(.*)\r$", text, re.M).group(1)
        fn = re.search(r"^FN:(.*)\r$", text, re.M).group(1)
        if UUID.fullmatch(uid):
            names[uid] = "<uid of %s %s>" % (fn, re.search(r"^EMAIL:(.*)\r$", text, re.M)
                                             .group(1) if "EMAIL:" in text else "group")

    def named(text):
        return UUID.sub(lambda m: names.get(m.group(0), m.group(0)), text)

    state = open(os.path.join(vdir, ".abm-sync")).read().splitlines()
    records = []
    for line in state[2:]:
        file, uid, kind, entry, digest, members, *groups = line.split("\t")
        records.append((named(file), named(uid), kind, entry, named(members),
                        named("\t".join(groups))))
    entries = json.loads(abm(book, "export", "--format", "json").stdout)
    return {
        "book": sorted(json.dumps(entry, sort_keys=True) for entry in entries),
        "cards": sorted((named(file), named(text)) for file, text in cards.items()),
        "state": sorted(records),
    }


def calls_of_a_run(book, vdir, trace):
    run = sync(book, vdir, ["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(CALLS)])
    assert run.returncode == 0, run.stderr
    calls = []
    for line in open(trace):
        match = re.match(r"(\w+)\(", line)
        if match:
            calls.append(match.group(1))
    return calls


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        start = os.path.join(root, "start")
        os.mkdir(start)
        make_start(start)

        book, vdir = copy_start(start, os.path.join(root, "whole"))
        first = sync(book, vdir)
        assert first.returncode == 0, first.stderr
        assert "1 conflict" in first.stdout, first.stdout
        expected = outcome(book, vdir)
        again = sync(book, vdir)
        assert again.stdout == "nothing to do\n", again.stdout + again.stderr
        names = [json.loads(entry).get("name") for entry in expected["book"]]
        assert len(names) == len(set(names)) + 1, names  # Gus twice: the conflict

        book, vdir = copy_start(start, os.path.join(root, "traced"))
        calls = calls_of_a_run(book, vdir, os.path.join(root, "trace"))
        seen = {}
        points = []
        for call in calls:
            seen[call] = seen.get(call, 0) + 1
            points.append((call, seen[call]))
        print("%d file-system calls in one run" % len(points))

        for number, (call, nth) in enumerate(points, 1):
            book, vdir = copy_start(start, os.path.join(root, "cut"))
            killed = sync(book, vdir, ["strace", "-qq", "-o", os.devnull, "-e", "trace=" + call,
                                       "-e", "inject=%s:signal=KILL:when=%d" % (call, nth)])
            if killed.returncode != -9 and killed.returncode != 137:
                failures.append("call %d (%s #%d): the run was not stopped (%d)" %
                                (number, call, nth, killed.returncode))
                continue
            clean = sync(book, vdir)
            if clean.returncode != 0:
                failures.append("call %d (%s #%d): the clean run failed: %s" %
                                (number, call, nth, clean.stderr))
                continue
            got = outcome(book, vdir)
            for part in ("book", "cards", "state"):
                if got[part] != expected[part]:
                    failures.append("stopped before call %d (%s #%d): the %s differs:\n  got  %s\n"
                                    "  want %s" % (number, call, nth, part,
                                                   sorted(set(got[part]) - set(expected[part])),
                                                   sorted(set(expected[part]) - set(got[part]))))
            second = sync(book, vdir)
            if second.stdout != "nothing to do\n":
                failures.append("stopped before call %d (%s #%d): a second clean run wrote: %s" %
                                (number, call, nth, second.stdout + second.stderr))
    for failure in failures:
        print(failure)
    print("%d failures over %d stopping points" % (len(failures), len(points)) if failures else
          "every stopping point ends as the uninterrupted run")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
