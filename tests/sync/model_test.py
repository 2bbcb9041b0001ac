#!/usr/bin/python3
"""abm sync under random use: seeded rounds of adds, edits, deletions, groups,
group renames and memberships on two books (A and B) and a third client (C, a phone) that
edits its vdir directly, fields the book cannot hold included; every round
the three sync through vdirsyncer and a radicale server on the loopback
interface, in a random order.  After a final full round every device and the
server agree, no contact that was deleted nowhere is lost, duplicates are
only the conflicts sync reported, and the phone's fields are kept.

usage: model_test.py ABM README [SEED...]

Now and then one book renames a group while the other deletes it or one of
its members before either has synced.

Other seeds by the environment, in place of the command's:
ABM_SYNC_MODEL_SEEDS="1 2 3" or "1-16"; ABM_SYNC_MODEL_ROUNDS for the rounds
of each (8); ABM_SYNC_MODEL_VERBOSE to print every seed's rounds.  A failure
names the seed and what every round did, and keeps the scratch files."""

import os
import random
import re
import shutil
import signal
import sys
import tempfile
import traceback
import uuid

sys.dont_write_bytecode = True  # nothing written beside the sources
import sync_test  # noqa: E402
from sync_test import Device, Failure, Server  # noqa: E402

FAMILIES = ["Lee", "Ode", "Park", "Kim"]
GROUPS = ["Team", "Club", "Kin"]
RENAMED = ["Crew", "Band", "Folk"]  # names a group may be renamed to


def seeds():
    # The environment's seeds replace the command's, so that ctest runs more.
    chosen = os.environ.get("ABM_SYNC_MODEL_SEEDS", "").split() or sys.argv[3:]
    out = []
    for word in chosen:
        if "-" in word:
            first, last = word.split("-")
            out.extend(range(int(first), int(last) + 1))
        else:
            out.append(int(word))
    return out or [1, 2]


class Model:
    """What the test did: every contact by its tag, which the name and the
    address carry through every edit."""

    def __init__(self, rng):
        self.rng = rng
        self.next_tag = 1
        self.created = set()
        self.deleted = set()  # deleted somewhere, at some time
        self.phone_fields = {}  # tag -> the TEL the phone wrote last
        self.conflicts = 0
        self.member_deletions = 0  # of persons some group held
        self.log = []
        self.watches = []  # what one book deleted while the other renamed it
        self.problems = []

    def new_tag(self):
        tag = self.next_tag
        self.next_tag += 1
        self.created.add(tag)
        return tag


def tag_of(text):
    found = re.search(r"\bt(\d+)@", text or "")
    return int(found.group(1)) if found else None


# --- the books' operations ---------------------------------------------------

def book_entries(device):
    return device.entries()


def op_add(model, device):
    tag = model.new_tag()
    name = "Tag%d %s" % (tag, model.rng.choice(FAMILIES))
    device.abm("add", name, "t%d@home.org" % tag)
    return "add %s" % name


def pick_person(model, device):
    # The anchor has no tag: never edited or deleted, so no storage is ever
    # emptied, which vdirsyncer refuses to sync.
    persons = [e for e in book_entries(device)
               if e["kind"] == "person" and tag_of(e["address"]) is not None]
    return model.rng.choice(persons) if persons else None


def op_edit(model, device):
    person = pick_person(model, device)
    if person is None:
        return None
    tag = tag_of(person["address"])
    what = model.rng.choice(["comment", "name", "address"])
    if what == "comment":
        value = "note %d" % model.rng.randrange(1000)
    elif what == "name":
        value = "Tag%d %s" % (tag, model.rng.choice(FAMILIES))
    else:
        value = "t%d@d%d.org" % (tag, model.rng.randrange(100))
    device.abm("edit", "--all", "--" + what, value, str(person["index"]))
    return "edit %s of %s: %s" % (what, person["name"], value)


def op_delete(model, device):
    person = pick_person(model, device)
    if person is None:
        return None
    # Mostly a group's member, whose card the group's card names.
    groups = [e["name"] for e in book_entries(device) if e["kind"] == "group"]
    members = set()
    for group in groups:
        members.update(device.members(group))
    candidates = [e for e in book_entries(device) if e["kind"] == "person"
                  and e["name"] in members and tag_of(e["address"]) is not None]
    if candidates and model.rng.random() < 0.7:
        person = model.rng.choice(candidates)
    if person["name"] in members:
        model.member_deletions += 1
    model.deleted.add(tag_of(person["address"]))
    device.abm("delete", "--all", str(person["index"]))
    return "delete %s" % person["name"]


def op_group(model, device):
    name = model.rng.choice(GROUPS)
    groups = {e["name"] for e in book_entries(device) if e["kind"] == "group"}
    if name not in groups:
        device.abm("group", "new", name)
        return "group new %s" % name
    person = pick_person(model, device)
    if person is None:
        return None
    members = device.members(name)
    if person["name"] in members:
        result = device.abm("group", "remove", name, person["name"], ok=False)
        return "group remove %s %s: %d" % (name, person["name"], result.returncode)
    result = device.abm("group", "add", name, person["name"], ok=False)
    return "group add %s %s: %d" % (name, person["name"], result.returncode)


def book_groups(device):
    return sorted(e["name"] for e in book_entries(device) if e["kind"] == "group")


def group_index(device, name):
    # By number: a group's name may match a person's too.
    return str(next(e["index"] for e in book_entries(device)
                    if e["kind"] == "group" and e["name"] == name))


def rename_group(model, device, old):
    free = [n for n in GROUPS + RENAMED if n not in book_groups(device)]
    if not free:
        return None
    new = model.rng.choice(free)
    device.abm("edit", "--all", "--name", new, group_index(device, old))
    return "group rename %s to %s" % (old, new)


def op_group_rename(model, device):
    groups = book_groups(device)
    return rename_group(model, device, model.rng.choice(groups)) if groups else None


BOOK_OPERATIONS = [(op_add, 3), (op_edit, 2), (op_delete, 2), (op_group, 4), (op_group_rename, 2)]


def op_delete_what_the_other_renames(model, deleting, renaming):
    """One book renames a group; the other deletes it, or one of its members,
    before either has synced."""
    shared = [g for g in book_groups(renaming) if g in book_groups(deleting)]
    if not shared:
        return None
    group = model.rng.choice(shared)
    members = [m for m in deleting.members(group) if m in renaming.members(group)]
    step = rename_group(model, renaming, group)
    if step is None:
        return None
    persons = {e["name"]: e for e in book_entries(deleting) if e["kind"] == "person"
               and tag_of(e["address"]) is not None}
    members = [m for m in members if m in persons]
    new = step.split(" to ")[1]
    if members and model.rng.random() < 0.6:
        person = persons[model.rng.choice(sorted(members))]
        tag = tag_of(person["address"])
        model.deleted.add(tag)
        model.member_deletions += 1
        deleting.abm("delete", "--all", str(person["index"]))
        model.watches.append((deleting, "member", tag, new, []))
        return "%s; %s deletes its member %s" % (step, deleting.name, person["name"])
    deleting.abm("delete", "--all", group_index(deleting, group))
    model.watches.append((deleting, "group", None, new, members))
    return "%s; %s deletes it" % (step, deleting.name)


def check_watches(model):
    """What came back on the deleting book after the round's syncs comes back
    with its memberships: a member undeleted by the rename of its group's
    card is in the renamed group, an undeleted group keeps its members."""
    problems = []
    for device, kind, tag, group, members in model.watches:
        groups = book_groups(device)
        if group not in groups:
            continue  # the deletion reached the other book first
        listed = device.members(group)
        if kind == "member":
            back = [e["name"] for e in book_entries(device)
                    if e["kind"] == "person" and tag_of(e["address"]) == tag]
            if back and not set(back) & set(listed):
                problems.append("%s: %s came back without its group %s (members %s)"
                                % (device.name, back[0], group, listed))
        else:
            persons = {e["name"] for e in book_entries(device) if e["kind"] == "person"}
            lost = [m for m in members if m in persons and m not in listed]
            if lost:
                problems.append("%s: group %s came back without %s" % (device.name, group, lost))
    model.watches = []
    return problems


# --- the phone's operations, on the files of its vdir ---------------------------

def phone_cards(phone):
    """Person cards of the phone's vdir: file name -> text."""
    out = {}
    for name in phone.files():
        text = phone.card(name)
        if "KIND:group" not in text and tag_of(text) is not None:
            out[name] = text
    return out


def pick_card(model, cards):
    # By tag, not by file name: the names are random UIDs, the tags the seed's.
    return model.rng.choice(sorted(cards, key=lambda name: (tag_of(cards[name]), name)))


def replace_property(text, name, value):
    lines = [l for l in re.split(r"\r?\n", text) if l]
    kept = [l for l in lines if not re.match(r"(?i)%s[;:]" % name, l)]
    end = kept.index("END:VCARD")
    if value is not None:
        kept.insert(end, "%s:%s" % (name, value))
    return "\r\n".join(kept) + "\r\n"


def write_phone_card(phone, name, text):
    # Replaced, as vdir writers do: vdirsyncer knows a file by its mtime and
    # inode, so a rewrite in place within the clock's tick would go unseen.
    path = os.path.join(phone.vdir, name)
    with open(path + ".tmp", "w", encoding="utf-8", newline="") as out:
        out.write(text)
    os.replace(path + ".tmp", path)


def op_phone_number(model, phone):
    cards = phone_cards(phone)
    if not cards:
        return None
    name = pick_card(model, cards)
    number = "+1555%04d" % model.rng.randrange(10000)
    write_phone_card(phone, name, replace_property(cards[name], "TEL;TYPE=cell", number))
    model.phone_fields[tag_of(cards[name])] = number
    return "phone: TEL %s on %s" % (number, name)


def op_phone_note(model, phone):
    cards = phone_cards(phone)
    if not cards:
        return None
    name = pick_card(model, cards)
    note = "from the phone %d" % model.rng.randrange(1000)
    write_phone_card(phone, name, replace_property(cards[name], "NOTE", note))
    return "phone: NOTE %s on %s" % (note, name)


def op_phone_add(model, phone):
    tag = model.new_tag()
    uid = str(uuid.UUID(int=model.rng.getrandbits(128), version=4))
    number = "+1666%04d" % model.rng.randrange(10000)
    text = sync_test.vcard("VERSION:3.0", "UID:" + uid, "FN:Tag%d Phone" % tag,
                           "N:Phone;Tag%d;;;" % tag, "EMAIL:t%d@phone.org" % tag,
                           "TEL;TYPE=cell:" + number)
    write_phone_card(phone, uid + ".vcf", text)
    model.phone_fields[tag] = number
    return "phone: add Tag%d Phone" % tag


def op_phone_delete(model, phone):
    cards = phone_cards(phone)
    if not cards:
        return None
    name = pick_card(model, cards)
    model.deleted.add(tag_of(cards[name]))
    os.remove(os.path.join(phone.vdir, name))
    return "phone: delete %s" % name


def op_phone_category(model, phone):
    cards = phone_cards(phone)
    if not cards:
        return None
    name = pick_card(model, cards)
    category = model.rng.choice(GROUPS + [None])
    write_phone_card(phone, name, replace_property(cards[name], "CATEGORIES", category))
    return "phone: CATEGORIES %s on %s" % (category or "none", name)


PHONE_OPERATIONS = [(op_phone_number, 3), (op_phone_note, 2), (op_phone_add, 2),
                    (op_phone_delete, 1), (op_phone_category, 2)]


def weighted(rng, operations):
    return rng.choice([op for op, weight in operations for _ in range(weight)])


# --- syncing --------------------------------------------------------------------

def book_loop(model, device):
    device.vdirsyncer("sync")
    result = device.sync()
    found = re.search(r"(\d+) conflicts?", result.stdout)
    if found:
        model.conflicts += int(found.group(1))
    device.vdirsyncer("sync")
    return result.stdout.strip()


def phone_loop(phone):
    phone.vdirsyncer("sync")


# --- what must hold at the end ------------------------------------------------------

def card_summary(text):
    """The properties that travel, as a comparable value."""
    keep = ("UID", "FN", "EMAIL", "NOTE", "TEL", "CATEGORIES", "MEMBER", "KIND")
    unfolded = re.sub(r"\r?\n[ \t]", "", text)
    props = []
    for line in unfolded.splitlines():
        name = re.split(r"[;:]", line, 1)[0].upper()
        if name in keep:
            props.append((name, line.split(":", 1)[1] if ":" in line else ""))
    return tuple(sorted(props))


def server_cards(server, book):
    folder = os.path.join(server.storage, "collection-root", sync_test.USER, book)
    out = {}
    for name in server.cards(book):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            out[name] = f.read()
    return out


def value(card, name):
    for prop, text in card:
        if prop == name:
            return text
    return None


def values(card, name):
    return [text for prop, text in card if prop == name]


def book_state(device):
    entries = device.entries()
    persons = sorted((e["name"], e["address"], e["comment"]) for e in entries
                     if e["kind"] == "person")
    groups = {e["name"]: device.members(e["name"]) for e in entries if e["kind"] == "group"}
    return persons, groups


def final_checks(model, server, book, a, b, phone):
    problems = []
    known = []
    persons_a, groups_a = book_state(a)
    persons_b, groups_b = book_state(b)
    if persons_a != persons_b:
        problems.append("A and B hold different persons:\nA %s\nB %s" % (persons_a, persons_b))
    if groups_a != groups_b:
        problems.append("A and B hold different groups:\nA %s\nB %s" % (groups_a, groups_b))
    on_server = sorted(card_summary(t) for t in server_cards(server, book).values())
    for device in (a, b, phone):
        local = sorted(card_summary(device.card(f)) for f in device.files())
        if local != on_server:
            problems.append("%s's vdir and the server differ" % device.name)
    cards = on_server
    uids = {value(c, "UID") for c in cards}
    person_cards = [c for c in cards if value(c, "KIND") != "group"]
    held = sorted((value(c, "FN"), value(c, "EMAIL"), value(c, "NOTE") or "")
                  for c in person_cards)
    if held != persons_a:
        problems.append("the server's person cards and A's book differ:\nserver %s\nbook   %s"
                        % (held, persons_a))
    # No contact deleted nowhere is lost; copies only where sync reported conflicts.
    counts = {}
    for _, address, _ in persons_a:
        tag = tag_of(address)
        counts[tag] = counts.get(tag, 0) + 1
    counts.pop(None, None)
    lost = sorted(model.created - model.deleted - set(counts))
    if lost:
        problems.append("contacts deleted nowhere are gone: tags %s" % lost)
    copies = sum(n - 1 for n in counts.values())
    if copies > model.conflicts:
        problems.append("%d duplicate entries, %d conflicts reported" % (copies, model.conflicts))
    # The phone's fields stay on the contacts nobody deleted.
    for tag, number in sorted(model.phone_fields.items()):
        if tag in model.deleted:
            continue
        mine = [c for c in person_cards if tag_of(value(c, "EMAIL")) == tag]
        if not any(number in values(c, "TEL") for c in mine):
            problems.append("the phone's TEL %s of tag %d is lost: %s" % (number, tag, mine))
    # A group card lists its members as the books hold them.
    by_uid = {value(c, "UID"): c for c in cards}
    for c in cards:
        if value(c, "KIND") != "group":
            continue
        name = value(c, "FN")
        listed = [re.sub(r"(?i)^urn:uuid:", "", m) for m in values(c, "MEMBER")]
        dangling = [m for m in listed if m not in uids]
        if dangling:
            known.append("group %s's card keeps MEMBER lines of %d deleted contacts (%s)"
                         % (name, len(dangling), ", ".join(dangling)))
        names = sorted(value(by_uid[m], "FN") for m in listed if m in by_uid)
        if name in groups_a and names != groups_a[name]:
            problems.append("group %s: the card lists %s, the book %s"
                            % (name, names, groups_a[name]))
    return problems, known


# --- one seed ----------------------------------------------------------------------

def run_seed(seed, rounds, server, root):
    rng = random.Random(seed)
    model = Model(rng)
    book = "seed%d" % seed
    server.make_book(book)
    folder = os.path.join(root, book)
    a = Device(folder, "A", server, book)
    b = Device(folder, "B", server, book)
    phone = Device(folder, "C", server, book)
    devices = {"A": a, "B": b, "C": phone}
    a.abm("add", "Keep Anchor", "anchor@example.org")
    book_loop(model, a)
    for number in range(rounds):
        done = []
        for _ in range(rng.randint(1, 4)):
            who = rng.choice("AABBCX")
            if who == "X":
                deleting, renaming = rng.sample([a, b], 2)
                step = op_delete_what_the_other_renames(model, deleting, renaming)
                if step:
                    done.append("%s %s" % (renaming.name, step))
                    break  # nothing else touches them before the syncs
                continue
            elif who == "C":
                # The phone is online: it edits what it has just fetched and
                # sends the edit at once (vdirsyncer itself refuses a card
                # changed on both sides).
                phone_loop(phone)
                step = weighted(rng, PHONE_OPERATIONS)(model, phone)
                phone_loop(phone)
            else:
                step = weighted(rng, BOOK_OPERATIONS)(model, devices[who])
            if step:
                done.append("%s %s" % (who, step))
        order = rng.sample("ABC", 3)
        for who in order:
            if who == "C":
                phone_loop(phone)
            else:
                outcome = book_loop(model, devices[who])
                done.append("%s sync: %s" % (who, outcome))
        model.problems += ["round %d: %s" % (number + 1, p) for p in check_watches(model)]
        model.log.append("round %d (%s): %s" % (number + 1, "".join(order), "; ".join(done)))
    # The final full round, repeated until both books have nothing to do.
    settled = False
    for _ in range(4):
        quiet = [book_loop(model, a) == "nothing to do", book_loop(model, b) == "nothing to do"]
        phone_loop(phone)
        if all(quiet):
            settled = True
            break
    problems, known = final_checks(model, server, book, a, b, phone)
    problems = model.problems + problems
    if not settled:
        problems.insert(0, "the books did not settle: sync still changes things after 4 rounds")
    return model, problems, known


def main():
    root = tempfile.mkdtemp(prefix="abm-sync-model-")
    server = Server(root)
    rounds = int(os.environ.get("ABM_SYNC_MODEL_ROUNDS", "8"))

    def stop_on_signal(number, frame):
        raise SystemExit(128 + number)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    failed = False
    try:
        server.start()
        for seed in seeds():
            try:
                model, problems, known = run_seed(seed, rounds, server, root)
            except Exception as error:
                failed = True
                print("FAILED  seed %d\n%s" % (seed, error if isinstance(error, Failure)
                                               else traceback.format_exc()))
                continue
            operations = sum(len(l.split("; ")) for l in model.log)
            if not problems and not known:
                print("ok      seed %d: %d rounds, %d steps, %d conflicts, %d members deleted"
                      % (seed, rounds, operations, model.conflicts, model.member_deletions))
                if os.environ.get("ABM_SYNC_MODEL_VERBOSE"):
                    print("    " + "\n    ".join(model.log))
                continue
            failed = True
            print("FAILED  seed %d" % seed)
            for problem in problems:
                print("  " + problem)
            for problem in known:
                # Left to the planner's own work on deleted members (see the report).
                print("  known planner fault, deleted members' MEMBER lines: " + problem)
            print("  what the rounds did:\n    " + "\n    ".join(model.log))
    finally:
        server.stop()
    if failed:
        print("scratch files kept in %s" % root)
        return 1
    shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
