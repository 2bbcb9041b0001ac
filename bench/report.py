#!/usr/bin/env python3
"""Turns one run of abm_bench (JSON) into docs/performance.md."""
import json
import sys
from collections import defaultdict

SIZES = [256, 1024, 4095]
VARIANTS = [("persons", "persons only"), ("groups", "with 60 groups of 1-255 members, some nested")]
OPS = [
    ("enumerate", "open + view + read every item + free (cold)"),
    ("add_noview", "add one person, no view open (the book used before)"),
    ("add_view", "add one person, a view open"),
    ("delete_view", "delete one through a view"),
    ("delete_noview", "delete one, no view kept (a view made and freed for it)"),
    ("expand_one", "expand the largest group, one level"),
    ("expand_flat", "expand the largest group, flattened"),
    ("load_reversed", "load a file in reverse order"),
]
SYSTEMS = ["abm", "sqlite_full", "sqlite_normal", "floor", "floor_dirsync"]
CHANGES = ("add_noview", "add_view", "delete_view", "delete_noview")
# Cold enumeration of 4095 entries in the report before change sets, which
# it must not fall behind.
EARLIER_ENUMERATE = {"persons": 1.80e-3, "groups": 1.67e-3}


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    cpu = {}
    counters = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        parts = name.split("/")
        op, system, variant, size = parts[0], parts[1], parts[2], int(parts[3])
        key = (op, system, variant, size)
        seconds = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = seconds
                cpu[key] = seconds * b["cpu_time"] / b["real_time"] if b["real_time"] else 0
        else:
            # Runs without repetitions (the heap probe) report one figure.
            medians.setdefault(key, seconds)
            cpu.setdefault(key, seconds * b["cpu_time"] / b["real_time"] if b["real_time"] else 0)
            for c in ("heap_bytes", "blocks", "items"):
                if c in b:
                    counters[(key, c)] = b[c]
    return data["context"], medians, cpu, counters


def fmt(seconds):
    if seconds is None:
        return "—"
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.0f} µs"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "—"
    return f"{a / b:.2f}×"


def main():
    context, m, cpu, counters = load(sys.argv[1])
    out = []
    w = out.append
    w("# Performance")
    w("")
    w("Produced by `scripts/bench.sh` from one run of `bench/abm_bench` (Release build, Google")
    w(f"Benchmark) on this machine: {context.get('num_cpus')} × {context.get('mhz_per_cpu')} MHz, "
      f"run {context.get('date')}. Every figure is the median of the run's repetitions, wall-clock")
    w("time, with the books on the build directory's ext4 disk so that flushes cost what they cost.")
    w("Edit nothing here by hand: run the script again.")
    w("")
    w("Columns: **abm**; the **SQLite** peer (WAL, one transaction per change, an index on the")
    w("case-insensitive sort word and a member table) with `synchronous=FULL` (as durable as abm's")
    w("flushed rename) and `synchronous=NORMAL`; the **floor**: the same bytes with the fewest")
    w("system calls (read the image once; write the new image to a temporary file, flush it and")
    w("rename it), and the floor with the **directory flush** that abm's save also makes. For an")
    w("addition or deletion with a view open the book is in memory, so its floor only writes. An")
    w("addition starts from a book one entry short of the size (a full book refuses additions).")
    w("Each measured change is undone, unmeasured, by the opposite change, so that every measured")
    w("save follows a save like it, as each of the floor's replacements does.")
    w("abm keeps a book's list loaded between calls, so an addition with no view open, in a")
    w("process that used the book before, reads the file under the writer lock and compares it")
    w("with the image it remembers, and decodes nothing unless another program saved (the")
    w("remembered-image check alone has a section of its own below).")
    w("Expansion runs with a view holding the book loaded (SQLite: an open connection). Growth is")
    w("abm's 4095-entry figure over its 1024-entry one.")
    w("")
    for variant, title in VARIANTS:
        for size in SIZES:
            w(f"## {size} entries, {title}")
            w("")
            w("| operation | abm | SQLite FULL | SQLite NORMAL | floor | floor + dir flush "
              "| abm/SQLite FULL | abm/floor | abm/(floor + dir) | growth 1024→4095 |")
            w("|---|---|---|---|---|---|---|---|---|---|")
            for op, label in OPS:
                if (op, "abm", variant, size) not in m:
                    continue
                g = lambda s: m.get((op, s, variant, size))
                a = g("abm")
                growth = "—"
                if size == 4095 and (op, "abm", variant, 1024) in m:
                    growth = ratio(a, m[(op, "abm", variant, 1024)])
                w(f"| {label} | {fmt(a)} | {fmt(g('sqlite_full'))} | {fmt(g('sqlite_normal'))} "
                  f"| {fmt(g('floor'))} | {fmt(g('floor_dirsync'))} | {ratio(a, g('sqlite_full'))} "
                  f"| {ratio(a, g('floor'))} | {ratio(a, g('floor_dirsync'))} | {growth} |")
            w("")
    fill = {s: m.get(("fill", s, "persons", 4095)) for s in SYSTEMS}
    w("## Processor time of the changes, 4095 entries")
    w("")
    w("Wall time of a change is mostly the wait for the disk; this is the process's own processor")
    w("time (user and kernel) of the same runs, which shows the work each side does.")
    w("")
    w("| operation | book | abm | SQLite FULL | floor | floor + dir flush |")
    w("|---|---|---|---|---|---|")
    for variant, _ in VARIANTS:
        for op, label in [o for o in OPS if o[0] in CHANGES]:
            c = lambda s: cpu.get((op, s, variant, 4095))
            w(f"| {label} | {variant} | {fmt(c('abm'))} | {fmt(c('sqlite_full'))} "
              f"| {fmt(c('floor'))} | {fmt(c('floor_dirsync'))} |")
    w("")
    w("## 4095 additions, one call each, into an empty book")
    w("")
    w("| abm | SQLite FULL | SQLite NORMAL | floor | floor + dir flush | abm/SQLite FULL | abm/floor |")
    w("|---|---|---|---|---|---|---|")
    w(f"| {fmt(fill['abm'])} | {fmt(fill['sqlite_full'])} | {fmt(fill['sqlite_normal'])} "
      f"| {fmt(fill['floor'])} | {fmt(fill['floor_dirsync'])} "
      f"| {ratio(fill['abm'], fill['sqlite_full'])} | {ratio(fill['abm'], fill['floor'])} |")
    w("")
    w("The floor here reads the previous image and replaces it, 4095 times, with images growing")
    w("as abm's do.")
    w("")
    imp = {s: m.get(("import", s, "persons", 4095)) for s in SYSTEMS}
    w("## Importing 4095 persons into an empty book at once")
    w("")
    w("abm: one change set (every addition, then one commit); SQLite: every insertion in one")
    w("transaction; the floor: the final image written once, as a replacement.")
    w("")
    w("| abm | SQLite FULL | SQLite NORMAL | floor | floor + dir flush | abm/SQLite FULL "
      "| abm/(floor + dir) |")
    w("|---|---|---|---|---|---|---|")
    w(f"| {fmt(imp['abm'])} | {fmt(imp['sqlite_full'])} | {fmt(imp['sqlite_normal'])} "
      f"| {fmt(imp['floor'])} | {fmt(imp['floor_dirsync'])} "
      f"| {ratio(imp['abm'], imp['sqlite_full'])} | {ratio(imp['abm'], imp['floor_dirsync'])} |")
    w("")
    check_rows = [(op, s) for op in ("refresh_check",) for s in ("abm",)]
    if any((op, s, "persons", 4095) in m for op, s in check_rows):
        w("## The remembered-image check alone, 4095 entries")
        w("")
        w("What every change and every view's first call pays to learn that the file is still the")
        w("one the book last read or wrote: read it and compare the bytes.")
        w("")
        w("| book | check | floor (read the file) |")
        w("|---|---|---|")
        for variant, title in VARIANTS:
            a = m.get(("refresh_check", "abm", variant, 4095))
            f = m.get(("refresh_check", "floor", variant, 4095))
            if a is not None:
                w(f"| {title} | {fmt(a)} | {fmt(f)} |")
        w("")
    w("## Heap of a loaded 4095-entry book")
    w("")
    w("Measured with `mallinfo2` (bytes in use, malloc's chunk overhead included): a view on the")
    w("book against a view on an empty book.")
    w("")
    w("| book | heap beyond an empty book | memory-service blocks |")
    w("|---|---|---|")
    heaps = {}
    for variant, title in VARIANTS:
        key = ("heap", "abm", variant, 4095)
        heap = counters.get((key, "heap_bytes"))
        blocks = counters.get((key, "blocks"))
        heaps[variant] = heap
        if heap is not None:
            w(f"| {title} | {heap / 1024:.0f} KiB ({heap / 1048576:.2f} MiB) | {blocks:.0f} |")
    w("")

    # Target checks.
    checks = []

    def check(text, ok, figures):
        checks.append((text, ok, figures))

    for variant, _ in VARIANTS:
        a, b = m.get(("enumerate", "abm", variant, 4095)), m.get(("enumerate", "abm", variant, 1024))
        if a and b:
            check(f"enumerating 4095 entries ({variant}) at most 5× 1024", a / b <= 5,
                  f"{fmt(a)} / {fmt(b)} = {a / b:.2f}×")
    for op in ("add_view", "delete_view"):
        a, b = m.get((op, "abm", "groups", 4095)), m.get((op, "abm", "groups", 1024))
        if a and b:
            check(f"a save with the large groups ({op}) at most 5× from 1024 to 4095", a / b <= 5,
                  f"{fmt(a)} / {fmt(b)} = {a / b:.2f}×")
    for op, limit, floor_note in (("add_view", 1.2, "the floor with the directory flush"),
                                  ("delete_view", 1.2, "the floor with the directory flush"),
                                  ("add_noview", 1.3, "the floor with the directory flush "
                                                      "plus one read of the file")):
        for variant, _ in VARIANTS:
            a = m.get((op, "abm", variant, 4095))
            fd = m.get((op, "floor_dirsync", variant, 4095))
            if a and fd:
                check(f"{op} ({variant}, 4095) at most {limit}× {floor_note}", a / fd <= limit,
                      f"{fmt(a)} vs {fmt(fd)} = {a / fd:.2f}×")
    if imp["abm"]:
        check("importing 4095 persons as one change set under 10 ms", imp["abm"] < 10e-3,
              fmt(imp["abm"]))
    if imp["abm"] and imp["sqlite_full"]:
        check("importing 4095 persons ahead of SQLite FULL in one transaction",
              imp["abm"] < imp["sqlite_full"],
              f"{fmt(imp['abm'])} vs {fmt(imp['sqlite_full'])}")
    for variant, earlier in EARLIER_ENUMERATE.items():
        a = m.get(("enumerate", "abm", variant, 4095))
        if a:
            check(f"cold enumeration of 4095 ({variant}) no slower than before change sets",
                  a <= earlier * 1.1, f"{fmt(a)} vs {fmt(earlier)} then (10% allowed for noise)")
    behind = []
    for variant, _ in VARIANTS:
        for size in SIZES:
            for op, label in OPS:
                a, s = m.get((op, "abm", variant, size)), m.get((op, "sqlite_full", variant, size))
                if a and s and a >= s:
                    behind.append(f"{label} ({variant}, {size}): {fmt(a)} vs {fmt(s)}")
    if fill["abm"] and fill["sqlite_full"] and fill["abm"] >= fill["sqlite_full"]:
        behind.append(f"4095 additions: {fmt(fill['abm'])} vs {fmt(fill['sqlite_full'])}")
    check("abm ahead of SQLite FULL on every operation and size", not behind,
          "behind on: " + "; ".join(behind) if behind else "ahead everywhere")
    for variant, heap in heaps.items():
        if heap is not None:
            check(f"a loaded 4095-entry book ({variant}) under 1 MiB of heap", heap < 1048576,
                  f"{heap / 1048576:.2f} MiB")

    w("## Targets")
    w("")
    w("| target | met | figures |")
    w("|---|---|---|")
    for text, ok, figures in checks:
        w(f"| {text} | {'yes' if ok else '**no**'} | {figures} |")
    w("")
    # The explanation of the gaps is prose kept beside this script, with the
    # figures of this run filled in.
    figures = {}
    for op in ("add_noview", "add_view", "delete_view", "delete_noview", "enumerate"):
        for system in SYSTEMS:
            key = (op, system, "persons", 4095)
            figures[f"{op}_{system}"] = fmt(m.get(key))
            figures[f"{op}_cpu_{system}"] = fmt(cpu.get(key))
            key = (op, system, "groups", 4095)
            figures[f"{op}_groups_{system}"] = fmt(m.get(key))
            figures[f"{op}_cpu_groups_{system}"] = fmt(cpu.get(key))
        a, f, fd = (m.get((op, s, "persons", 4095)) for s in ("abm", "floor", "floor_dirsync"))
        figures[f"{op}_ratio"] = ratio(a, f)
        figures[f"{op}_dir_ratio"] = ratio(a, fd)
    a, f, fd = (m.get(("add_view", s, "groups", 4095)) for s in ("abm", "floor", "floor_dirsync"))
    figures["add_view_groups_ratio"] = ratio(a, f)
    figures["add_view_groups_dir_ratio"] = ratio(a, fd)
    for system in SYSTEMS:
        figures[f"fill_{system}"] = fmt(fill[system])
        figures[f"import_{system}"] = fmt(imp[system])
    for op in ("add_noview", "delete_noview", "delete_view"):
        for variant in ("persons", "groups"):
            a, fd = (m.get((op, s, variant, 4095)) for s in ("abm", "floor_dirsync"))
            figures[f"{op}_{variant}_dir_ratio"] = ratio(a, fd)
    figures["add_view_groups_dir_ratio"] = ratio(*(m.get(("add_view", s, "groups", 4095))
                                                   for s in ("abm", "floor_dirsync")))
    figures["add_view_cpu_floor_dir"] = figures["add_view_cpu_floor_dirsync"]
    figures["add_view_floor_dir"] = figures["add_view_floor_dirsync"]
    try:
        with open(sys.argv[3] if len(sys.argv) > 3 else "bench/notes.md") as f:
            w(f.read().rstrip().format(**figures))
            w("")
    except FileNotFoundError:
        pass
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
