#!/usr/bin/env python3
"""Times abm sync over a full book and writes the section "abm sync" at the
end of docs/performance.md (replacing the one an earlier run wrote).

usage: sync_bench.py ABM DATA_DIR PERFORMANCE_MD [REPETITIONS]

The book and the vdirs live in DATA_DIR, on the disk the build is on, so
that flushes cost what they cost."""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

ABM, DATA, REPORT = (os.path.abspath(a) for a in sys.argv[1:4])
REPETITIONS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
MARK = "<!-- abm sync benchmark: written by bench/sync_bench.py -->"


def abm(book, *args, expect=None):
    result = subprocess.run([ABM, "-C", book] + list(args), capture_output=True, text=True)
    if result.returncode != 0 or (expect is not None and expect not in result.stdout):
        sys.exit("abm %s: %d\n%s%s" % (" ".join(args), result.returncode, result.stdout,
                                        result.stderr))
    return result.stdout


def timed(book, *args, expect=None):
    """Wall-clock and processor seconds of one run of abm."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    abm(book, *args, expect=expect)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def people_csv(path, count, family):
    with open(path, "w") as out:
        out.write("name,address,comment\n")
        for k in range(count):
            out.write("Person%d %s%d,p%d@example.org,note %d\n" % (k, family, k % 97, k, k))


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


def full_book():
    book = fresh(os.path.join(DATA, "book"))
    people_csv(os.path.join(DATA, "full.csv"), 4095, "Family")
    abm(book, "import", os.path.join(DATA, "full.csv"), expect="added 4095")
    vdir = os.path.join(DATA, "vdir")
    first, idle = [], []
    for _ in range(REPETITIONS):
        fresh(vdir)
        first.append(timed(book, "sync", vdir, expect="vdir: 4095 written"))
        idle.append(timed(book, "sync", vdir, expect="nothing to do"))
    return first, idle


def cyclic_journal():
    """2 000 contacts last synced whose entries were all replaced, and a
    journal of 680 KB that leads each old digest round all of them ten times."""
    book = fresh(os.path.join(DATA, "cyclic-book"))
    vdir = fresh(os.path.join(DATA, "cyclic-vdir"))
    people_csv(os.path.join(DATA, "old.csv"), 2000, "Old")
    people_csv(os.path.join(DATA, "new.csv"), 2000, "New")
    abm(book, "import", os.path.join(DATA, "old.csv"), expect="added 2000")
    abm(book, "sync", vdir, expect="vdir: 2000 written")
    with open(os.path.join(vdir, ".abm-sync")) as f:
        digests = [line.split("\t")[3] for line in f.read().splitlines()[2:]]
    journal = "".join("%s %s\n" % (digests[k], digests[(k + 1) % len(digests)])
                      for _ in range(10) for k in range(len(digests)))
    other = fresh(os.path.join(DATA, "cyclic-other"))
    abm(other, "import", os.path.join(DATA, "new.csv"), expect="added 2000")
    saved = fresh(os.path.join(DATA, "cyclic-saved"))
    shutil.copytree(vdir, saved)
    runs = []
    for _ in range(REPETITIONS):
        fresh(vdir)
        shutil.copytree(saved, vdir)
        shutil.copy(os.path.join(other, "ADDRBOOK.DAT"), os.path.join(book, "ADDRBOOK.DAT"))
        with open(os.path.join(book, "ADDRBOOK.EDITS"), "w") as out:
            out.write(journal)
        runs.append(timed(book, "sync", vdir, expect="2000 written, 2000 removed"))
    return runs, len(journal)


def row(title, runs):
    wall = statistics.median(w for w, _ in runs)
    cpu = statistics.median(c for _, c in runs)
    return "| %s | %.0f ms | %.0f ms |" % (title, wall * 1000, cpu * 1000)


def main():
    os.makedirs(DATA, exist_ok=True)
    first, idle = full_book()
    cyclic, journal_size = cyclic_journal()
    lines = [
        MARK,
        "## abm sync",
        "",
        "`abm sync` of a book of 4 095 persons, the tool built for release, the vdir on the",
        "build's disk; medians of %d runs (wall clock, and processor time of the process)."
        % REPETITIONS,
        "",
        "| run | wall clock | processor |",
        "|---|---:|---:|",
        row("first sync into an empty vdir: 4 095 cards written", first),
        row("a sync with nothing to do", idle),
        row("2 000 contacts, their entries replaced, a cyclic journal of %d KB"
            % (journal_size // 1000), cyclic),
        "",
        "Targets: the first sync under 0.5 s, a sync with nothing to do under 0.3 s.",
        "Each new card's UID takes its 16 bytes from one call to the system's random source",
        "(`getrandom`): a `std::random_device` made for every UID, as before, took 69 % of",
        "the first sync's processor time.  Every run takes the vdir's lock (one `fcntl`).",
        "A sync writes every changed card to its temporary file, makes them all durable with",
        "one flush of the file system (`syncfs`; one `fsync` per file where there is none),",
        "renames them into place and flushes the directory once: a card that has its name is",
        "complete on the disk.  Writing, flushing and renaming each card in turn (4 098",
        "`fsync` calls) took 5-11 s for the first sync on this machine.  The creates and",
        "renames themselves are most of what is left.  The disk is shared with other jobs,",
        "and `syncfs` waits for what they have written too: while other builds ran, the",
        "first sync took between 0.4 and 1.9 s in runs of this benchmark.  The journal is",
        "followed in one walk from its end, whatever its circles.",
        "",
    ]
    section = "\n".join(lines)
    text = ""
    if os.path.exists(REPORT):
        with open(REPORT) as f:
            text = f.read()
    if MARK in text:
        text = text[:text.index(MARK)]
    text = text.rstrip("\n") + "\n\n" + section if text.strip() else section
    with open(REPORT, "w") as f:
        f.write(text)
    print(section)


if __name__ == "__main__":
    main()
