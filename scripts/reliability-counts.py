#!/usr/bin/env python3
"""Renders the counts of docs/reliability.md from the sweeps themselves.

Runs the allocation and I/O sweep programs of a build tree, reads the
"[ sweep    ]" lines they print, counts the cases of the reliability programs,
and writes those numbers into the document's tables (--write) or says where
the document differs from them (--check, exit status 1).

    reliability-counts.py --check|--write BUILD_DIR [DOC]
"""
import re
import subprocess
import sys
from pathlib import Path

SWEEP = re.compile(r"^\[ sweep    \] (.*): (\d+) (allocation|I/O) points, (\d+) failed the call$")
RELIABILITY_PROGRAMS = ["abm_alloc_sweep_tests", "abm_io_sweep_tests", "abm_handle_tests",
                        "abm_crash_model_tests", "abm_crash_tests", "abm_thread_stress_tests"]
TRUNCATED = re.compile(r"^\[ sweep    \] (\d+) truncated files$")


def sweep_lines(command):
    command = [str(word) for word in (command if isinstance(command, list) else [command])]
    program = command[0]
    run = subprocess.run(command, capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(f"reliability-counts: {program} failed:\n{run.stdout[-2000:]}{run.stderr[-2000:]}")
    return run.stdout.splitlines()


def tally(lines, kind, suffix):
    """Scenarios, points and failures of the sweep lines whose title ends so."""
    scenarios = points = failed = 0
    for line in lines:
        match = SWEEP.match(line)
        if not match or match.group(3) != kind:
            continue
        title = match.group(1)
        if suffix(title):
            scenarios += 1
            points += int(match.group(2))
            failed += int(match.group(4))
    return scenarios, points, failed


def counts(build):
    tests = build / "tests" / "reliability"
    alloc = sweep_lines(tests / "abm_alloc_sweep_tests")
    io = sweep_lines(tests / "abm_io_sweep_tests")
    found = {}
    found["alloc-kth"] = tally(alloc, "allocation", lambda t: not t.endswith(" (from then on)"))
    found["alloc-on"] = tally(alloc, "allocation", lambda t: t.endswith(" (from then on)"))
    found["io-fail"] = tally(io, "I/O", lambda t: t.endswith(" (fail)"))
    found["io-short"] = tally(io, "I/O", lambda t: t.endswith(" (short)"))
    truncated = [int(m.group(1)) for m in map(TRUNCATED.match, io) if m]
    found["truncated"] = truncated[0] if truncated else 0
    # The cases of the programs labelled reliability, as each lists them.
    found["cases"] = 0
    for program in RELIABILITY_PROGRAMS:
        if (tests / program).exists():
            listing = sweep_lines([tests / program, "--gtest_list_tests"])
            found["cases"] += sum(1 for line in listing if line.startswith("  "))
    return found


def render(doc, found):
    """The document with every counted number replaced by the count."""

    def row(label, numbers):
        # "| label | a | b | c | d ..." : the first cells after the label.
        # Cells that begin with a number, the last of them possibly
        # followed by words: "| 96 (the close after a read, ...) |".
        pattern = re.compile(r"^(\| " + re.escape(label) + r" )((?:\| \d+ )+)(\|.*)$", re.M)

        def put(match):
            old = match.group(2).split("|")[1:]
            cells = [f"| {n} " for n in numbers[:len(old)]]
            rest = match.group(3)
            if len(old) < len(numbers):
                rest = re.sub(r"^\| \d+", f"| {numbers[len(old)]}", rest)
            return match.group(1) + "".join(cells) + rest

        return pattern, put

    scenarios, points, failed = found["alloc-kth"]
    on_scenarios, on_points, on_failed = found["alloc-on"]
    _, fail_points, fail_failed = found["io-fail"]
    _, short_points, short_failed = found["io-short"]
    edits = [
        row("the k-th allocation", [scenarios, points, failed, points - failed]),
        row("from the k-th on", [on_scenarios, on_points, on_failed, on_points - on_failed]),
        row("fail", [fail_points, fail_failed, fail_points - fail_failed]),
        row("short (reads and writes only)", [short_points, short_failed, short_points - short_failed]),
        (re.compile(r"\d+( files in all)"), lambda m: f"{found['truncated']}{m.group(1)}"),
        (re.compile(r"the \d+( reliability cases)"), lambda m: f"the {found['cases']}{m.group(1)}"),
    ]
    for pattern, put in edits:
        doc, hits = pattern.subn(put, doc)
        if hits != 1:
            sys.exit(f"reliability-counts: {pattern.pattern!r} matches {hits} places of the document")
    return doc


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("--check", "--write"):
        sys.exit(__doc__)
    build = Path(sys.argv[2])
    path = Path(sys.argv[3]) if len(sys.argv) == 4 else Path(__file__).parent.parent / "docs" / "reliability.md"
    doc = path.read_text()
    new = render(doc, counts(build))
    if sys.argv[1] == "--write":
        path.write_text(new)
        return
    # Whether a fault fails a call can hang on the clock: a book's stamp is
    # trusted only once the file is older than the file times' granularity,
    # so on a loaded machine a sweep may read the file where it usually
    # need not.  A real change of the counts gives the same counts again.
    for _ in range(2):
        if new == doc:
            break
        new = render(doc, counts(build))
    if new != doc:
        old_lines, new_lines = doc.splitlines(), new.splitlines()
        for old, fresh in zip(old_lines, new_lines):
            if old != fresh:
                print(f"- {old}\n+ {fresh}")
        print(f"{path} does not give the sweeps' counts: run scripts/reliability-counts.py --write {build}")
        sys.exit(1)
    print("reliability counts: as documented")


if __name__ == "__main__":
    main()
