#!/usr/bin/env python3
"""Turns one run of abm_bench (JSON) into docs/performance.md.

    report.py RESULTS.json OUT.md [NOTES.md] [EARLIER.json ...]

Figures are medians of the run's repetitions, with their spread (the middle
half of the repetitions, 25th to 75th percentile).  Earlier runs, when given,
are shown beside this one in a table of the targets, so that what moved
between runs can be read off.
"""
import json
import sys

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
# The exports of 4095 entries as whole commands with the writers that made a
# string a line (interleaved runs on this machine), which the one-buffer
# writers must not fall behind; and the lightest peer's vCard export of the
# same persons, 3.9 ms, which the vCard export is to stay within 1.5× of.
EARLIER_EXPORT = {("csv", "persons"): 5.95e-3, ("json", "persons"): 7.42e-3,
                  ("mutt", "groups"): 29.85e-3}
VCARD_PEER = 3.9e-3
EXPORTS = ("vcard", "csv", "json", "mutt")
MIB = 1048576


def quantile(values, q):
    values = sorted(values)
    if not values:
        return None
    at = (len(values) - 1) * q
    low = int(at)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (at - low)


class Run:
    """One run's repetitions: wall and processor seconds, and counters."""

    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.context = data["context"]
        self.wall = {}
        self.cpu = {}
        self.counters = {}
        medians = {}
        for b in data["benchmarks"]:
            name = b.get("run_name", b["name"])
            op, system, variant, size = name.split("/")[:4]
            key = (op, system, variant, int(size))
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[key] = (b["real_time"] * scale, b["cpu_time"] * scale)
                continue
            self.wall.setdefault(key, []).append(b["real_time"] * scale)
            self.cpu.setdefault(key, []).append(b["cpu_time"] * scale)
            for c in ("heap_bytes", "blocks", "items", "faults", "kept_bytes"):
                if c in b:
                    self.counters.setdefault((key, c), []).append(b[c])
        # Runs reported as aggregates only still give their medians.
        for key, (wall, cpu) in medians.items():
            self.wall.setdefault(key, [wall])
            self.cpu.setdefault(key, [cpu])

    def median(self, key, cpu=False):
        return quantile((self.cpu if cpu else self.wall).get(key, []), 0.5)

    def spread(self, key, cpu=False):
        values = (self.cpu if cpu else self.wall).get(key, [])
        return quantile(values, 0.25), quantile(values, 0.75)

    def counter(self, key, name):
        return quantile(self.counters.get((key, name), []), 0.5)


def fmt(seconds):
    if seconds is None:
        return "—"
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_spread(run, key, cpu=False):
    m = run.median(key, cpu)
    if m is None:
        return "—"
    low, high = run.spread(key, cpu)
    if low is None or len((run.cpu if cpu else run.wall).get(key, [])) < 3:
        return fmt(m)
    return f"{fmt(m)} ({fmt(low)}–{fmt(high)})"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "—"
    return f"{a / b:.2f}×"


def targets(run):
    """(target, met, figures, short figure) for every target, in order."""
    m, out = run.median, []

    def check(text, ok, figures, value):
        out.append((text, ok, figures, value))

    for op, limit, label, floor in (
            ("add_view", 1.15, "add, view open", "the honest floor"),
            ("add_noview", 1.2, "add, no view", "the honest floor plus one read"),
            ("delete_view", 1.15, "delete through a view", "the honest floor")):
        for variant, _ in VARIANTS:
            a = m((op, "abm", variant, 4095))
            fd = m((op, "floor_dirsync", variant, 4095))
            if a and fd:
                check(f"{label} ({variant}, 4095) at most {limit}× {floor}", a / fd <= limit,
                      f"{fmt_spread(run, (op, 'abm', variant, 4095))} vs "
                      f"{fmt_spread(run, (op, 'floor_dirsync', variant, 4095))} = {a / fd:.2f}×",
                      f"{a / fd:.2f}×")
    for variant, _ in VARIANTS:
        a = m(("add_view", "abm", variant, 4095), True)
        fd = m(("add_view", "floor_dirsync", variant, 4095), True)
        if a and fd:
            check(f"processor time per add ({variant}, 4095) at most 1.3× the floor's", a / fd <= 1.3,
                  f"{fmt_spread(run, ('add_view', 'abm', variant, 4095), True)} vs "
                  f"{fmt_spread(run, ('add_view', 'floor_dirsync', variant, 4095), True)} "
                  f"= {a / fd:.2f}×", f"{a / fd:.2f}×")
    for variant, _ in VARIANTS:
        a, b = m(("enumerate", "abm", variant, 4095)), m(("enumerate", "abm", variant, 1024))
        if a and b:
            fa = run.counter(("enumerate", "abm", variant, 4095), "faults")
            fb = run.counter(("enumerate", "abm", variant, 1024), "faults")
            faults = "" if fa is None else f"; page faults per enumeration {fb:.1f} and {fa:.1f}"
            check(f"cold enumeration growth 1024 → 4095 ({variant}) at most 4.5×", a / b <= 4.5,
                  f"{fmt_spread(run, ('enumerate', 'abm', variant, 4095))} / "
                  f"{fmt_spread(run, ('enumerate', 'abm', variant, 1024))} = {a / b:.2f}×{faults}",
                  f"{a / b:.2f}×")
    for variant, _ in reversed(VARIANTS):
        heap = run.counter(("heap", "abm", variant, 4095), "heap_bytes")
        if heap is not None:
            check(f"heap of a loaded 4095-entry book ({variant}) under 1 MiB", heap < MIB,
                  f"{heap / 1024:.0f} KiB ({heap / MIB:.2f} MiB)", f"{heap / 1024:.0f} KiB")
    for op, limit, label in (("tool_import", 20e-3, "`abm import` of 4095 CSV rows, whole command"),
                             ("tool_list", 8e-3, "`abm list` of 4095 entries, whole command"),
                             ("tool_query_ring1000", 1.0,
                              "`abm query` of 1000 groups of a 4094-group ring, whole command")):
        a = m((op, "abm", "persons", 4095))
        if a:
            check(f"{label} under {fmt(limit)}", a < limit, fmt_spread(run, (op, "abm", "persons", 4095)),
                  fmt(a))
    one, three = m(("tool_query_one", "abm", "persons", 4095)), m(("tool_query_three", "abm", "persons", 4095))
    if one and three:
        check("`abm query` over three 4095-entry books at most 3× over one", three / one <= 3,
              f"{fmt_spread(run, ('tool_query_three', 'abm', 'persons', 4095))} vs "
              f"{fmt_spread(run, ('tool_query_one', 'abm', 'persons', 4095))} = {three / one:.2f}×",
              f"{three / one:.2f}×")
    vcard = m(("tool_export_vcard", "abm", "persons", 4095))
    if vcard:
        check(f"`abm export` (vCard) of 4095 persons within 1.5× the lightest peer's "
              f"{fmt(VCARD_PEER)}", vcard <= 1.5 * VCARD_PEER,
              f"{fmt_spread(run, ('tool_export_vcard', 'abm', 'persons', 4095))} = "
              f"{vcard / VCARD_PEER:.2f}× {fmt(VCARD_PEER)}", f"{vcard / VCARD_PEER:.2f}×")
    for (fmt_name, variant), before in EARLIER_EXPORT.items():
        a = m((f"tool_export_{fmt_name}", "abm", variant, 4095))
        if a:
            check(f"`abm export --format {fmt_name}` ({variant}, 4095) no slower than with a "
                  f"string a line", a <= before * 1.1,
                  f"{fmt_spread(run, (f'tool_export_{fmt_name}', 'abm', variant, 4095))} vs "
                  f"{fmt(before)} then (10% allowed for noise)", fmt(a))
    add, version = m(("tool_add", "abm", "persons", 4095)), m(("tool_version", "abm", "persons", 4095))
    add_floor = m(("add_noview", "floor_dirsync", "persons", 4095))
    if add and version and add_floor:
        check("`abm add` (4095) at most 1.5× the honest floor plus `abm --version`",
              add <= 1.5 * (add_floor + version),
              f"{fmt_spread(run, ('tool_add', 'abm', 'persons', 4095))} vs {fmt(add_floor)} + "
              f"{fmt(version)} = {add / (add_floor + version):.2f}×",
              f"{add / (add_floor + version):.2f}×")
    for variant, _ in VARIANTS:
        a, lean = m(("enumerate", "abm", variant, 4095)), m(("enumerate", "sqlite_lean", variant, 4095))
        if a and lean:
            check(f"cold enumeration of 4095 ({variant}) at most 0.6× the lean SQLite reader",
                  a <= 0.6 * lean,
                  f"{fmt_spread(run, ('enumerate', 'abm', variant, 4095))} vs "
                  f"{fmt_spread(run, ('enumerate', 'sqlite_lean', variant, 4095))} = "
                  f"{a / lean:.2f}×", f"{a / lean:.2f}×")
    imp, imp_full = m(("import", "abm", "persons", 4095)), m(("import", "sqlite_full", "persons", 4095))
    if imp:
        check("importing 4095 persons as one change set under 10 ms", imp < 10e-3,
              fmt_spread(run, ("import", "abm", "persons", 4095)), fmt(imp))
    if imp and imp_full:
        check("importing 4095 persons ahead of SQLite FULL in one transaction", imp < imp_full,
              f"{fmt(imp)} vs {fmt(imp_full)}", f"{imp / imp_full:.2f}×")
    for variant, earlier in EARLIER_ENUMERATE.items():
        a = m(("enumerate", "abm", variant, 4095))
        if a:
            check(f"cold enumeration of 4095 ({variant}) no slower than before change sets",
                  a <= earlier * 1.1, f"{fmt(a)} vs {fmt(earlier)} then (10% allowed for noise)",
                  fmt(a))
    return out


def main():
    run = Run(sys.argv[1])
    notes_path = sys.argv[3] if len(sys.argv) > 3 else "bench/notes.md"
    earlier = [Run(path) for path in sys.argv[4:]]
    m, context = run.median, run.context
    out = []
    w = out.append
    w("# Performance")
    w("")
    w("Produced by `scripts/bench.sh` from one run of `bench/abm_bench` (Release build, Google")
    w(f"Benchmark) on this machine: {context.get('num_cpus')} × {context.get('mhz_per_cpu')} MHz, "
      f"run {context.get('date')}. Every figure is the median of the run's repetitions, wall-clock")
    w("time, with the books on the build directory's ext4 disk so that flushes cost what they cost;")
    w("where a spread is given in brackets it is the middle half of the repetitions (25th to 75th")
    w("percentile). Edit nothing here by hand: run the script again.")
    w("")
    w("Columns: **abm**; the **SQLite** peer (WAL, one transaction per change, an index on the")
    w("case-insensitive sort word and a member table) with `synchronous=FULL` (as durable as abm's")
    w("flushed rename) and `synchronous=NORMAL`; the **floor**: the same bytes with the fewest")
    w("system calls (read the image once; write the new image to a temporary file, flush it and")
    w("rename it over the book), and the floor with the **directory flush** that abm's save also")
    w("makes: the honest floor a save cannot go below. For an addition or deletion with a view open")
    w("the book is in memory, so its floor only writes. An addition starts from a book one entry")
    w("short of the size (a full book refuses additions). Each measured change is undone,")
    w("unmeasured, by the opposite change, so that every measured save follows a save like it, as")
    w("each of the floor's replacements does. abm keeps a book's list loaded between calls; under")
    w("the writer lock a change trusts the file's stamp when it was taken more than the")
    w("granularity of file times after the file's last write, or when the file is the one its own")
    w("last save wrote, kept open and marked with a write time no later write can give (every")
    w("change of these rows, on this machine's ext4); otherwise it reads the file and compares the")
    w("bytes with the image it remembers (that comparison is measured alone below), and decodes")
    w("nothing unless another program saved.")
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
                if m((op, "abm", variant, size)) is None:
                    continue
                g = lambda s: m((op, s, variant, size))
                a = g("abm")
                growth = "—"
                if size == 4095 and m((op, "abm", variant, 1024)) is not None:
                    growth = ratio(a, m((op, "abm", variant, 1024)))
                w(f"| {label} | {fmt(a)} | {fmt(g('sqlite_full'))} | {fmt(g('sqlite_normal'))} "
                  f"| {fmt(g('floor'))} | {fmt(g('floor_dirsync'))} | {ratio(a, g('sqlite_full'))} "
                  f"| {ratio(a, g('floor'))} | {ratio(a, g('floor_dirsync'))} | {growth} |")
            w("")
    w("## Single changes of 4095 entries, with their spread")
    w("")
    w("Wall time and the process's own processor time (user and kernel) of abm and of the honest")
    w("floor (for the addition with no view open, the floor reads the file once as well).")
    w("")
    w("| operation | book | abm | floor + dir flush | abm/floor | abm processor | floor processor "
      "| processor abm/floor |")
    w("|---|---|---|---|---|---|---|---|")
    for variant, _ in VARIANTS:
        for op, label in [o for o in OPS if o[0] in CHANGES]:
            a, fd = (op, "abm", variant, 4095), (op, "floor_dirsync", variant, 4095)
            if m(a) is None:
                continue
            w(f"| {label} | {variant} | {fmt_spread(run, a)} | {fmt_spread(run, fd)} "
              f"| {ratio(m(a), m(fd))} | {fmt_spread(run, a, True)} | {fmt_spread(run, fd, True)} "
              f"| {ratio(m(a, True), m(fd, True))} |")
    w("")
    w("## Processor time of the changes, 4095 entries")
    w("")
    w("| operation | book | abm | SQLite FULL | floor | floor + dir flush |")
    w("|---|---|---|---|---|---|")
    for variant, _ in VARIANTS:
        for op, label in [o for o in OPS if o[0] in CHANGES]:
            c = lambda s: m((op, s, variant, 4095), True)
            if c("abm") is None:
                continue
            w(f"| {label} | {variant} | {fmt(c('abm'))} | {fmt(c('sqlite_full'))} "
              f"| {fmt(c('floor'))} | {fmt(c('floor_dirsync'))} |")
    w("")
    w("## Cold enumeration and page faults")
    w("")
    w("Open, view, read every item, free and close, in a process that used the book before: the")
    w("page faults are the process's minor faults per enumeration (a heap that handed the closed")
    w("book's pages back to the kernel would fault them in again).")
    w("")
    w("| book | 1024 entries | 4095 entries | growth | page faults, 1024 | page faults, 4095 |")
    w("|---|---|---|---|---|---|")
    for variant, title in VARIANTS:
        a, b = ("enumerate", "abm", variant, 4095), ("enumerate", "abm", variant, 1024)
        fa, fb = run.counter(a, "faults"), run.counter(b, "faults")
        w(f"| {title} | {fmt_spread(run, b)} | {fmt_spread(run, a)} | {ratio(m(a), m(b))} "
          f"| {'—' if fb is None else f'{fb:.1f}'} | {'—' if fa is None else f'{fa:.1f}'} |")
    w("")
    fill = {s: m(("fill", s, "persons", 4095)) for s in SYSTEMS}
    w("## 4095 additions, one call each, into an empty book")
    w("")
    w("| abm | SQLite FULL | SQLite NORMAL | floor | floor + dir flush | abm/SQLite FULL | abm/floor |")
    w("|---|---|---|---|---|---|---|")
    w(f"| {fmt(fill['abm'])} | {fmt(fill['sqlite_full'])} | {fmt(fill['sqlite_normal'])} "
      f"| {fmt(fill['floor'])} | {fmt(fill['floor_dirsync'])} "
      f"| {ratio(fill['abm'], fill['sqlite_full'])} | {ratio(fill['abm'], fill['floor'])} |")
    w("")
    w("The floor here reads the previous image and replaces it, 4095 times, with images growing")
    w("as abm's do; neither side waits between the additions, so abm compares the file's bytes")
    w("under the lock each time.")
    w("")
    imp = {s: m(("import", s, "persons", 4095)) for s in SYSTEMS}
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
    commands = [("tool_version", "persons", "`abm --version`"),
                ("tool_import", "persons", "`abm import` of 4095 CSV rows"),
                ("tool_list", "persons", "`abm list` of 4095 entries"),
                ("tool_query_one", "persons", "`abm query` over one book of 4095"),
                ("tool_query_three", "persons", "`abm query` over three books of 4095"),
                ("tool_add", "persons", "`abm add` of one person to 4094 entries"),
                ("tool_query_ring1000", "persons",
                 "`abm query` of 1000 groups of a 4094-group ring"),
                ("tool_query_ring4094", "persons",
                 "`abm query` of all groups of a 4094-group ring")]
    for variant, title in VARIANTS:
        for name in EXPORTS:
            commands.append((f"tool_export_{name}", variant,
                             f"`abm export --format {name}` of 4095 entries, {title}"))
    tool = [(op, variant, label) for op, variant, label in commands
            if m((op, "abm", variant, 4095)) is not None]
    if tool:
        w("## The tool, whole commands")
        w("")
        w("The `abm` program run to its end (start-up, the command, exit), its output thrown away.")
        w("An addition is taken back, unmeasured, through the library after each.")
        w("")
        w("| command | time |")
        w("|---|---|")
        for op, variant, label in tool:
            w(f"| {label} | {fmt_spread(run, (op, 'abm', variant, 4095))} |")
        w("")
    if any(m(("enumerate", "sqlite_lean", v, 4095)) is not None for v, _ in VARIANTS):
        w("## Cold enumeration against the lightest SQLite reader")
        w("")
        w("The lean reader opens the database, steps one prepared `SELECT name, address, comment`")
        w("in sorted order (the index on the sort word), looks at each row's texts and closes it;")
        w("abm opens the book, makes a view, copies every item out with `ABMGetViewItem`, frees")
        w("each and closes the book.")
        w("")
        w("| book | entries | abm | lean SQLite | abm/lean |")
        w("|---|---|---|---|---|")
        for variant, title in VARIANTS:
            for size in SIZES:
                a, lean = ("enumerate", "abm", variant, size), ("enumerate", "sqlite_lean", variant, size)
                if m(lean) is None:
                    continue
                w(f"| {title} | {size} | {fmt_spread(run, a)} | {fmt_spread(run, lean)} "
                  f"| {ratio(m(a), m(lean))} |")
        w("")
    if any(m(("refresh_check", "abm", v, 4095)) is not None for v, _ in VARIANTS):
        w("## The byte comparison alone, 4095 entries")
        w("")
        w("What a change whose stamp is too fresh to trust, and a view's first reference, pay to")
        w("learn that the file is still the one the book last read or wrote: read it and compare")
        w("the bytes.")
        w("")
        w("| book | check | floor (read the file) |")
        w("|---|---|---|")
        for variant, title in VARIANTS:
            a = m(("refresh_check", "abm", variant, 4095))
            f = m(("refresh_check", "floor", variant, 4095))
            if a is not None:
                w(f"| {title} | {fmt(a)} | {fmt(f)} |")
        w("")
    w("## Heap of a loaded 4095-entry book")
    w("")
    w("Measured with `mallinfo2` (bytes in use, malloc's chunk overhead included): a view on the")
    w("book against a view on an empty book, with the blocks kept between opens given back to the")
    w("heap before each, so that the figure is the book's own. What the book's close then keeps")
    w("for the next open is in the last column. A book that has taken a change holds besides the")
    w("blocks its next save encodes into (as large as its image) and the array of its entries in")
    w("order (32 KiB).")
    w("")
    w("| book | heap beyond an empty book | memory-service blocks | kept after the close |")
    w("|---|---|---|---|")
    for variant, title in VARIANTS:
        key = ("heap", "abm", variant, 4095)
        heap, blocks = run.counter(key, "heap_bytes"), run.counter(key, "blocks")
        kept = run.counter(key, "kept_bytes")
        if heap is not None:
            kept_text = "—" if kept is None else f"{kept / 1024:.0f} KiB"
            w(f"| {title} | {heap / 1024:.0f} KiB ({heap / MIB:.2f} MiB) | {blocks:.0f} "
              f"| {kept_text} |")
    w("")
    checks = targets(run)
    w("## Targets")
    w("")
    w("| target | met | figures |")
    w("|---|---|---|")
    for text, ok, figures, _ in checks:
        w(f"| {text} | {'yes' if ok else '**no**'} | {figures} |")
    w("")
    if earlier:
        w("## The targets in earlier runs")
        w("")
        w("The same checks in the runs of `scripts/bench.sh` before this one (oldest first), so that")
        w("what moves between runs of the same code shows.")
        w("")
        heads = [f"run {r.context.get('date', '?')}" for r in earlier] + ["this run"]
        w("| target | " + " | ".join(heads) + " |")
        w("|---|" + "---|" * len(heads))
        earlier_checks = [{text: (ok, short) for text, ok, _, short in targets(r)} for r in earlier]
        for text, ok, _, short in checks:
            cells = []
            for past in earlier_checks + [{text: (ok, short)}]:
                if text not in past:
                    cells.append("—")
                    continue
                past_ok, past_short = past[text]
                cells.append(past_short + ("" if past_ok else " (**no**)"))
            w(f"| {text} | " + " | ".join(cells) + " |")
        w("")
    # The explanation is prose kept beside this script, with the figures of
    # this run filled in.
    figures = {}
    for op in ("add_noview", "add_view", "delete_view", "delete_noview", "enumerate",
               "refresh_check"):
        for variant in ("persons", "groups"):
            infix = "" if variant == "persons" else "groups_"
            for system in SYSTEMS:
                key = (op, system, variant, 4095)
                figures[f"{op}_{infix}{system}"] = fmt(m(key))
                figures[f"{op}_cpu_{infix}{system}"] = fmt(m(key, True))
            a, fd = m((op, "abm", variant, 4095)), m((op, "floor_dirsync", variant, 4095))
            figures[f"{op}_{variant}_dir_ratio"] = ratio(a, fd)
            figures[f"{op}_{variant}_cpu_ratio"] = ratio(m((op, "abm", variant, 4095), True),
                                                         m((op, "floor_dirsync", variant, 4095), True))
    for system in SYSTEMS:
        figures[f"fill_{system}"] = fmt(fill[system])
        figures[f"import_{system}"] = fmt(imp[system])
    for op in ("tool_import", "tool_list", "tool_add", "tool_version"):
        figures[op] = fmt(m((op, "abm", "persons", 4095)))
    for name in EXPORTS:
        for variant in ("persons", "groups"):
            infix = "" if variant == "persons" else "_groups"
            figures[f"tool_export_{name}{infix}"] = fmt(m((f"tool_export_{name}", "abm", variant, 4095)))
    for variant in ("persons", "groups"):
        infix = "" if variant == "persons" else "_groups"
        a, lean = m(("enumerate", "abm", variant, 4095)), m(("enumerate", "sqlite_lean", variant, 4095))
        figures[f"enumerate_lean{infix}"] = fmt(lean)
        figures[f"enumerate_lean_ratio{infix}"] = ratio(a, lean)
    add_floor = m(("add_noview", "floor_dirsync", "persons", 4095))
    version = m(("tool_version", "abm", "persons", 4095))
    figures["tool_add_floor"] = fmt(add_floor + version if add_floor and version else None)
    figures["tool_add_ratio"] = ratio(m(("tool_add", "abm", "persons", 4095)),
                                      add_floor + version if add_floor and version else None)
    try:
        with open(notes_path) as f:
            w(f.read().rstrip().format(**figures))
            w("")
    except FileNotFoundError:
        pass
    except KeyError as missing:
        print(f"report.py: the notes name {missing}, which this run has no figure for",
              file=sys.stderr)
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
