#!/usr/bin/env python3
"""abm sync over a vdir edited as another device's sync program would edit
it, in the cases users met: a run cut short, a deleted member, a category on
hundreds of cards, a vdir larger than the book, a card the book cannot hold
while its entry is edited, multi-line notes, two runs at once (cron and a
user), a run that finds another's lock, a damaged state moved aside, a card
the user may not read.  No server: a vdir is a directory.

usage: user_cases_test.py ABM
"""
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ABM = sys.argv[1]
failures = []


def abm(book, *args, env=None, user=()):
    return subprocess.run([*user, ABM, "-C", book, *args], capture_output=True, text=True,
                          env=env)


def entries(book):
    return json.loads(abm(book, "export", "--format", "json").stdout)


def expect(case, condition, what):
    if not condition:
        failures.append("%s: %s" % (case, what))


def cards(vdir):
    out = {}
    for file in sorted(os.listdir(vdir)):
        if file.endswith(".vcf"):
            out[file] = open(os.path.join(vdir, file), newline="").read()
    return out


def card_of(vdir, name):
    for file, text in cards(vdir).items():
        if "FN:%s\r\n" % name in text:
            return os.path.join(vdir, file), text
    raise AssertionError("no card of " + name)


def rewrite(path, old, new):
    text = open(path, newline="").read()
    assert old in text, (old, text)
    open(path, "w", newline="").write(text.replace(old, new))


def person(uid, name, more=""):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:%s\r\nN:%s;;;;\r\nEMAIL:%s@x\r\n%s"
            "END:VCARD\r\n" % (uid, name, name, uid, more))


def cut_short(root):
    case = "a run cut short after the book's save"
    book, vdir = os.path.join(root, "b1"), os.path.join(root, "v1")
    abm(book, "add", "Ann Lee", "ann@x")
    abm(book, "sync", vdir)
    path, _ = card_of(vdir, "Ann Lee")
    rewrite(path, "EMAIL:ann@x", "EMAIL:ann@new")
    state = open(os.path.join(vdir, ".abm-sync")).read()
    abm(book, "sync", vdir)
    open(os.path.join(vdir, ".abm-sync"), "w").write(state)  # the state the kill left
    run = abm(book, "sync", vdir)
    expect(case, run.stdout == "nothing to do\n", "the next run: " + run.stdout + run.stderr)
    listing = abm(book, "list").stdout
    expect(case, listing.count("Ann Lee") == 1 and "ann@new" in listing, listing)
    expect(case, len(cards(vdir)) == 1, "cards: %s" % list(cards(vdir)))


def deleted_member(root):
    case = "a deleted member"
    book, vdir = os.path.join(root, "b2"), os.path.join(root, "v2")
    abm(book, "add", "Ann Lee", "ann@x")
    abm(book, "add", "Bob Roe", "bob@x")
    abm(book, "group", "new", "G")
    abm(book, "group", "add", "G", "Ann Lee", "Bob Roe")
    abm(book, "sync", vdir)
    _, bob = card_of(vdir, "Bob Roe")
    bob_uid = re.search(r"^UID:(.*)\r$", bob, re.M).group(1)
    abm(book, "delete", "Bob Roe")
    run = abm(book, "sync", vdir)
    expect(case, "1 removed" in run.stdout, run.stdout + run.stderr)
    _, group = card_of(vdir, "G")
    expect(case, bob_uid not in group, "the group's card still names Bob:\n" + group)
    expect(case, "MEMBER:" in group, "the group's card lost Ann:\n" + group)


def big_category(root):
    case = "a category on 300 cards"
    book, vdir = os.path.join(root, "b3"), os.path.join(root, "v3")
    os.makedirs(vdir)
    for k in range(300):
        open(os.path.join(vdir, "p%d.vcf" % k), "w", newline="").write(
            person("p%d" % k, "Person %d" % k, "CATEGORIES:Big,Other\r\n"))
    run = abm(book, "sync", vdir)
    expect(case, run.returncode == 0, run.stderr)
    stripped = [f for f, text in cards(vdir).items()
                if "KIND:group" not in text and "CATEGORIES:Big,Other\r\n" not in text]
    expect(case, not stripped, "%d cards lost their categories" % len(stripped))
    expect(case, run.stderr.count("left as they are") == 2, run.stderr)
    again = abm(book, "sync", vdir)
    expect(case, again.stdout == "nothing to do\n", "a second run: " + again.stdout)


def larger_vdir(root):
    case = "a vdir larger than the book"
    book, vdir = os.path.join(root, "b4"), os.path.join(root, "v4")
    os.makedirs(vdir)
    for k in range(4095):
        open(os.path.join(vdir, "p%d.vcf" % k), "w", newline="").write(
            person("p%d" % k, "Person %d" % k, "CATEGORIES:One,Two\r\n"))
    before = cards(vdir)
    run = abm(book, "sync", vdir)
    expect(case, run.returncode == 0 and "4095 added" in run.stdout, run.stdout + run.stderr)
    expect(case, "2 contacts of the vdir wait" in run.stderr, run.stderr)
    expect(case, cards(vdir) == before, "cards were written")


def kept_out(root):
    case = "a card the book cannot hold while its entry is edited"
    book, vdir = os.path.join(root, "b5"), os.path.join(root, "v5")
    abm(book, "add", "Ann Lee", "ann@x")
    abm(book, "sync", vdir)
    path, _ = card_of(vdir, "Ann Lee")
    rewrite(path, "FN:Ann Lee", "FN:Ann Lee, 100% held out")
    abm(book, "edit", "--comment", "met in Rome", "1")
    for _ in range(2):
        run = abm(book, "sync", vdir)
        expect(case, os.path.basename(path) in run.stderr and '"Ann Lee"' in run.stderr,
               "the run does not say so: " + run.stdout + run.stderr)
    rewrite(path, "FN:Ann Lee, 100% held out", "FN:Ann Lee")
    rewrite(path, "EMAIL:ann@x", "EMAIL:ann@x\r\nTEL:555")
    run = abm(book, "sync", vdir)
    expect(case, "deleted in the book" not in run.stderr, run.stderr)
    listing = abm(book, "list").stdout
    expect(case, listing.count("Ann Lee") == 1 and "met in Rome" in listing, listing)
    _, text = card_of(vdir, "Ann Lee")
    expect(case, "NOTE:met in Rome" in text and "TEL:555" in text, text)


def multi_line_note(root):
    case = "a multi-line note"
    book, vdir = os.path.join(root, "b6"), os.path.join(root, "v6")
    os.makedirs(vdir)
    text = person("ann", "Ann Lee", "NOTE:first line\\nsecond line\r\n")
    open(os.path.join(vdir, "ann.vcf"), "w", newline="").write(text)
    run = abm(book, "sync", vdir)
    expect(case, run.stderr == "abm: made a new book in %s\n" % book, run.stderr)
    query = abm(book, "query", "Ann").stdout
    expect(case, "first line / second line" in query, query)
    again = abm(book, "sync", vdir)
    expect(case, again.stdout == "nothing to do\n" and again.stderr == "", again.stdout + again.stderr)
    expect(case, cards(vdir)["ann.vcf"] == text, "the card was rewritten")


def two_runs_at_once(root):
    case = "two runs of one book and vdir at once"
    start = os.path.join(root, "s7")
    book, vdir = os.path.join(start, "book"), os.path.join(start, "vdir")
    os.makedirs(vdir)
    csv = os.path.join(root, "s7.csv")
    with open(csv, "w") as out:
        out.write("name,address,comment\n")
        out.writelines("Book%d Lee,b%d@x,\n" % (k, k) for k in range(150))
    abm(book, "import", csv)
    for k in range(150):
        open(os.path.join(vdir, "c%d.vcf" % k), "w", newline="").write(
            person("c%d" % k, "Card%d Roe" % k, "CATEGORIES:Crew\r\n"))
    for trial in range(20):
        here = os.path.join(root, "s7-%d" % trial)
        shutil.copytree(start, here)
        b, v = os.path.join(here, "book"), os.path.join(here, "vdir")
        runs = [subprocess.Popen([ABM, "-C", b, "sync", v], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(2)]
        results = [(run.wait(), run.stdout.read(), run.stderr.read()) for run in runs]
        for run in runs:
            run.stdout.close()
            run.stderr.close()
        expect(case, all(status == 0 for status, _, _ in results), "trial %d: %s" % (trial, results))
        names = [e["name"] for e in entries(b)]
        expect(case, len(names) == 301 and len(set(names)) == 301,
               "trial %d: %d entries, %d names" % (trial, len(names), len(set(names))))
        files = os.listdir(v)
        expect(case, len([f for f in files if f.endswith(".vcf")]) == 301,
               "trial %d: %d cards" % (trial, len(files)))
        expect(case, not [f for f in files if f.endswith(".abm-new")], "trial %d: %s" % (trial, files))
        again = abm(b, "sync", v)
        expect(case, again.stdout == "nothing to do\n", "trial %d: %s" % (trial, again.stdout))
        shutil.rmtree(here)


def lock_held(root):
    case = "a run that finds another run's lock"
    book, vdir = os.path.join(root, "b8"), os.path.join(root, "v8")
    abm(book, "add", "Ann Lee", "ann@x")
    abm(book, "sync", vdir)
    path, _ = card_of(vdir, "Ann Lee")
    # The other run is writing its cards: its temporary file and its lock.
    temporary = os.path.join(vdir, "." + os.path.basename(path) + ".abm-new")
    open(temporary, "w").write("BEGIN:VCARD\r\n")
    lock = os.open(os.path.join(vdir, ".abm-sync.lock"), os.O_RDWR | os.O_CREAT)
    fcntl.lockf(lock, fcntl.LOCK_EX)
    abm(book, "add", "Bob Roe", "bob@x")
    env = dict(os.environ, ABM_SYNC_WAIT="0.3")
    run = abm(book, "sync", vdir, env=env)
    expect(case, run.returncode == 3, "exit %d: %s" % (run.returncode, run.stdout + run.stderr))
    expect(case, "holds its lock " + os.path.join(vdir, ".abm-sync.lock") in run.stderr and
           "(process %d)" % os.getpid() in run.stderr, run.stderr)
    expect(case, os.path.exists(temporary), "the other run's temporary file was removed")
    expect(case, len(cards(vdir)) == 1, "cards were written: %s" % list(cards(vdir)))
    os.close(lock)
    run = abm(book, "sync", vdir, env=env)
    expect(case, run.returncode == 0 and "1 written" in run.stdout, run.stdout + run.stderr)


def state_moved_aside(root):
    case = "a damaged state moved aside"
    book, vdir = os.path.join(root, "b9"), os.path.join(root, "v9")
    for name in ("Ann Lee", "Bob Roe", "Cid Moe"):
        abm(book, "add", name, name.split()[0].lower() + "@x")
    abm(book, "group", "new", "Crew")
    abm(book, "group", "add", "Crew", "Ann Lee", "Bob Roe")
    abm(book, "sync", vdir)
    abm(book, "edit", "--comment", "met in Rome", "Ann Lee")
    abm(book, "edit", "--name", "Crew2", "Crew")
    state = os.path.join(vdir, ".abm-sync")
    text = open(state).read()
    open(state, "w").write(text[:len(text) - 30])  # cut short by a full disk
    run = abm(book, "sync", vdir)
    expect(case, run.returncode == 3 and "move it aside (mv %s %s.old)" % (state, state)
           in run.stderr, run.stderr)
    os.rename(state, state + ".old")
    run = abm(book, "sync", vdir)
    expect(case, run.returncode == 0, run.stderr)
    names = sorted(e["name"] for e in entries(book))
    expect(case, names == ["Ann Lee", "Bob Roe", "Cid Moe", "Crew2"], "the book: %s" % names)
    expect(case, len(cards(vdir)) == 4, "cards: %s" % list(cards(vdir)))
    _, ann = card_of(vdir, "Ann Lee")
    expect(case, "NOTE:met in Rome" in ann and "CATEGORIES:Crew2" in ann, ann)
    again = abm(book, "sync", vdir)
    expect(case, again.stdout == "nothing to do\n", "a second run: " + again.stdout + again.stderr)


def unreadable_card(root):
    case = "a card the user may not read"
    # Root reads every file: the runs go as an unprivileged user.
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    home = os.path.join(root, "u10")
    os.chmod(root, 0o755)
    os.makedirs(home)
    os.chmod(home, 0o777)
    book, vdir = os.path.join(home, "book"), os.path.join(home, "vdir")
    abm(book, "add", "Ann Lee", "ann@x", user=user)
    abm(book, "sync", vdir, user=user)
    path, text = card_of(vdir, "Ann Lee")
    os.chmod(path, 0)
    abm(book, "add", "Bob Roe", "bob@x", user=user)
    open(os.path.join(vdir, "cid.vcf"), "w", newline="").write(person("cid", "Cid Moe"))
    os.chmod(os.path.join(vdir, "cid.vcf"), 0o644)
    run = abm(book, "sync", vdir, user=user)
    expect(case, run.returncode == 0, "exit %d: %s" % (run.returncode, run.stderr))
    expect(case, os.path.basename(path) + ": kept out of the book: cannot be read: Permission denied"
           in run.stderr, run.stderr)
    names = sorted(e["name"] for e in entries(book))
    expect(case, names == ["Ann Lee", "Bob Roe", "Cid Moe"], "the book: %s" % names)
    os.chmod(path, 0o644)
    expect(case, open(path, newline="").read() == text, "the unreadable card was written")
    run = abm(book, "sync", vdir, user=user)
    expect(case, run.stdout == "nothing to do\n", "once readable: " + run.stdout + run.stderr)
    expect(case, len(cards(vdir)) == 3, "cards: %s" % list(cards(vdir)))


def main():
    with tempfile.TemporaryDirectory() as root:
        for case in (cut_short, deleted_member, big_category, larger_vdir, kept_out,
                     multi_line_note, two_runs_at_once, lock_held, state_moved_aside,
                     unreadable_card):
            case(root)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
