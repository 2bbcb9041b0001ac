#!/usr/bin/python3
"""abm sync end to end: two devices, each a book with its own vdir, kept in
step through vdirsyncer and a radicale server on the loopback interface.

usage: sync_test.py ABM README [CASE...]

Every case gets a fresh address book on the server and two fresh devices.
The server is started once and stopped when the script ends, also on a
failure or a signal.  The scratch files stay when a case fails, or when
ABM_SYNC_TEST_KEEP is set."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

import vobject

ABM = os.path.abspath(sys.argv[1])
README = os.path.abspath(sys.argv[2])
CHOSEN = sys.argv[3:]
USER = "abm"
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "sample",
                      "ADDRBOOK.DAT")


class Failure(Exception):
    pass


def check(condition, message, *details):
    if not condition:
        raise Failure("\n".join([message] + [str(d) for d in details]))


def run(args, env=None, stdin=None, timeout=120):
    result = subprocess.run(args, capture_output=True, text=True, env=env, input=stdin,
                            timeout=timeout)
    return result


# --- the server -----------------------------------------------------------

class Server:
    def __init__(self, root):
        self.root = root
        self.storage = os.path.join(root, "storage")
        self.process = None
        self.port = None

    def start(self):
        for attempt in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            config = os.path.join(self.root, "radicale.conf")
            with open(config, "w") as out:
                out.write("[server]\nhosts = 127.0.0.1:%d\n"
                          "[auth]\ntype = none\n"
                          "[rights]\ntype = owner_only\n"
                          "[storage]\nfilesystem_folder = %s\n"
                          "[logging]\nlevel = warning\n" % (port, self.storage))
            log = open(os.path.join(self.root, "radicale.log"), "a")
            # -C names the only configuration read: /etc/radicale stays out.
            self.process = subprocess.Popen(["radicale", "-C", config], stdout=log,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    self.port = port
                    return
                except OSError:
                    time.sleep(0.1)
            self.stop()  # the port was taken meanwhile, or the start failed
        raise Failure("radicale did not start; see " + os.path.join(self.root, "radicale.log"))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def request(self, method, path, body=None, headers=None, user=USER):
        # The server takes any password; each user sees only its own books.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        auth = base64.b64encode(("%s:%s" % (user, user)).encode()).decode()
        all_headers = {"Authorization": "Basic " + auth}
        all_headers.update(headers or {})
        connection.request(method, path, body.encode() if isinstance(body, str) else body,
                           all_headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def url(self, book, user=USER):
        return "http://127.0.0.1:%d/%s/%s/" % (self.port, user, book)

    def make_book(self, book, user=USER):
        body = ('<?xml version="1.0" encoding="utf-8"?>'
                '<mkcol xmlns="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav"><set><prop>'
                '<resourcetype><collection/><CR:addressbook/></resourcetype>'
                '<displayname>%s</displayname></prop></set></mkcol>' % book)
        status, data = self.request("MKCOL", "/%s/%s/" % (user, book), body,
                                    {"Content-Type": "application/xml"}, user)
        check(status == 201, "MKCOL %s: %d" % (book, status), data)

    def put(self, book, name, card, user=USER):
        status, data = self.request("PUT", "/%s/%s/%s" % (user, book, name), card,
                                    {"Content-Type": "text/vcard; charset=utf-8"}, user)
        check(status in (201, 204), "PUT %s: %d" % (name, status), data)

    def get(self, book, name):
        status, data = self.request("GET", "/%s/%s/%s" % (USER, book, name))
        check(status == 200, "GET %s: %d" % (name, status), data)
        return data.decode()

    def cards(self, book, user=USER):
        folder = os.path.join(self.storage, "collection-root", user, book)
        return sorted(f for f in os.listdir(folder) if f.endswith(".vcf"))


# --- a device: a book, its vdir and vdirsyncer's configuration -------------

class Device:
    def __init__(self, root, name, server, book):
        self.name = name
        self.home = os.path.join(root, name)
        self.book = os.path.join(self.home, "book")
        self.vdir = os.path.join(self.home, "vdir")
        self.config = os.path.join(self.home, "vdirsyncer.conf")
        for folder in (self.book, self.vdir, os.path.join(self.home, "status")):
            os.makedirs(folder)
        with open(self.config, "w") as out:
            out.write('[general]\nstatus_path = "%s/status/"\n\n'
                      '[pair contacts]\na = "local"\nb = "server"\ncollections = null\n\n'
                      '[storage local]\ntype = "filesystem"\npath = "%s/"\nfileext = ".vcf"\n\n'
                      '[storage server]\ntype = "carddav"\nurl = "%s"\n'
                      'username = "abm"\npassword = "abm"\n'
                      % (self.home, self.vdir, server.url(book)))
        self.vdirsyncer("discover")

    def abm(self, *args, ok=True):
        result = run([ABM, "-C", self.book] + list(args))
        if ok:
            check(result.returncode == 0, "%s: abm %s exited %d" %
                  (self.name, " ".join(args), result.returncode), result.stdout, result.stderr)
        return result

    def vdirsyncer(self, *args):
        result = run(["vdirsyncer", "-c", self.config] + list(args), stdin="")
        check(result.returncode == 0, "%s: vdirsyncer %s exited %d" %
              (self.name, " ".join(args), result.returncode), result.stdout, result.stderr)
        return result

    def sync(self):
        return self.abm("sync", self.vdir)

    def loop(self):
        """The daily round: fetch, reconcile, send."""
        self.vdirsyncer("sync")
        reconciled = self.sync()
        self.vdirsyncer("sync")
        return reconciled

    def entries(self):
        return json.loads(self.abm("list", "--all", "--json").stdout)

    def persons(self):
        return sorted((e["name"], e["address"], e["comment"]) for e in self.entries()
                      if e["kind"] == "person")

    def members(self, group):
        return sorted(m["name"] for m in json.loads(self.abm("expand", group, "--json").stdout))

    def files(self):
        return sorted(f for f in os.listdir(self.vdir) if f.endswith(".vcf"))

    def card(self, name):
        with open(os.path.join(self.vdir, name), encoding="utf-8") as f:
            return f.read()

    def cards(self):
        """Every card of the vdir, read by a third-party parser."""
        return {f: vobject.readOne(self.card(f)) for f in self.files()}

    def card_named(self, fn):
        found = [(f, c) for f, c in self.cards().items() if c.fn.value == fn]
        check(len(found) == 1, "%s: %d cards named %s" % (self.name, len(found), fn))
        return found[0]

    def snapshot(self):
        """Every file of the book and the vdir, as the file system sees it."""
        seen = {}
        for top in (self.book, self.vdir):
            for folder, _, names in os.walk(top):
                for n in names:
                    path = os.path.join(folder, n)
                    st = os.stat(path)
                    seen[path] = (st.st_ino, st.st_mtime_ns, st.st_size)
        return seen


def vcard(*lines):
    return "".join(line + "\r\n" for line in ("BEGIN:VCARD",) + lines + ("END:VCARD",))


# --- cases ------------------------------------------------------------------

def person_added_on_a_reaches_b(server, book, a, b):
    a.abm("add", "Ann Lee", "ann@example.org", "met in Bonn")
    a.sync()
    a.vdirsyncer("sync")
    b.vdirsyncer("sync")
    b.sync()
    check(b.persons() == [("Ann Lee", "ann@example.org", "met in Bonn")], "B's book", b.persons())
    check(a.files() == b.files() == server.cards(book), "one file name everywhere",
          a.files(), b.files(), server.cards(book))
    name, card = b.card_named("Ann Lee")
    check(card.email.value == "ann@example.org" and card.note.value == "met in Bonn",
          "B's card", b.card(name))
    check(card.n.value.family == "Lee" and card.n.value.given == "Ann", "N from the sort word",
          b.card(name))


def deletion_travels(server, book, a, b):
    a.abm("add", "Ann Lee", "ann@example.org")
    a.abm("add", "Bob Ray", "bob@example.net")
    a.loop()
    b.loop()
    check(len(b.persons()) == 2, "B has both", b.persons())
    a.abm("delete", "1")  # Ann Lee
    a.loop()
    b.loop()
    check(b.persons() == [("Bob Ray", "bob@example.net", "")], "Ann left B's book", b.persons())
    check(len(b.files()) == 1 and len(server.cards(book)) == 1, "and every vdir",
          b.files(), server.cards(book))


def second_run_writes_nothing(server, book, a, b):
    shutil.copy(SAMPLE, os.path.join(a.book, "ADDRBOOK.DAT"))
    server.put(book, "phone-1.vcf", vcard(
        "VERSION:3.0", "UID:phone-1", "FN:Carl Berg", "N:Berg;Carl;;;", "CATEGORIES:Friends",
        "TEL;TYPE=CELL:+49 170 1234567", "EMAIL;TYPE=INTERNET:carl@example.de"))
    a.loop()
    b.loop()
    a.loop()
    check("Carl Berg" in a.members("Friends"), "the phone's card joined A's group",
          a.members("Friends"))
    before = a.snapshot(), b.snapshot()
    for device in (a, b):
        out = device.sync().stdout
        check("nothing to do" in out, "%s reports nothing to do" % device.name, out)
    check((a.snapshot(), b.snapshot()) == before, "a second run wrote something")


def card_the_book_cannot_hold_stays_out(server, book, a, b):
    greek = vcard("VERSION:4.0", "UID:greek-1", "FN:Ζωή Παππά", "EMAIL:zoe@example.gr")
    server.put(book, "greek-1.vcf", greek)
    server.put(book, "phone-2.vcf", vcard("VERSION:3.0", "UID:phone-2", "FN:Dora Lind",
                                          "TEL:+46 8 123 45 67"))
    b.vdirsyncer("sync")
    before = b.snapshot()
    cards = {f: b.card(f) for f in b.files()}
    result = b.sync()
    # The Greek name comes in fitted to the book; its card keeps it.
    check(b.persons() == [("Zoi Pappa", "zoe@example.gr", "")], "the fitted name",
          b.persons())
    check("greek-1.vcf" not in result.stderr, "no card kept out for its name", result.stderr)
    check("phone-2.vcf" in result.stderr and "address" in result.stderr,
          "the missing address is reported", result.stderr)
    after = b.snapshot()
    check(all(after[p] == before[p] for p in before if p.endswith(".vcf")), "cards untouched")
    check({f: b.card(f) for f in b.files()} == cards, "the cards' bytes")
    b.vdirsyncer("sync")
    check(server.cards(book) == ["greek-1.vcf", "phone-2.vcf"], "the server's cards",
          server.cards(book))


PHOTO = base64.b64encode(bytes(range(256)) * 2).decode()


def phone_card(note):
    """A card as a phone sends it: fields the book cannot hold around the ones it can."""
    return vcard("VERSION:3.0", "UID:phone-3", "FN:Eva Nilsson", "N:Nilsson;Eva;;;",
                 "TEL;TYPE=CELL:+46 70 123 45 67", "EMAIL;TYPE=INTERNET:eva@home.example",
                 "EMAIL;TYPE=INTERNET,PREF:eva@work.example",
                 "ADR;TYPE=HOME:;;Storgatan 1;Lund;;22100;Sweden",
                 "ADR;TYPE=WORK:;;Box 117;Lund;;22100;Sweden", "BDAY:1980-04-01",
                 "PHOTO;ENCODING=b;TYPE=JPEG:" + PHOTO, "NOTE:" + note)


def properties(card, leave_out=()):
    """A card's properties as a third-party parser reads them."""
    return sorted((c.name, sorted((k, tuple(v)) for k, v in c.params.items()), str(c.value))
                  for c in vobject.readOne(card).getChildren() if c.name not in leave_out)


def card_edited_on_the_server_updates_b(server, book, a, b):
    server.put(book, "phone-3.vcf", phone_card("met at the fair"))
    b.loop()
    check(b.persons() == [("Eva Nilsson", "eva@work.example", "met at the fair")],
          "the preferred address and the note", b.persons())
    server.put(book, "phone-3.vcf", phone_card("now in Malmö"))
    b.loop()
    check(b.persons() == [("Eva Nilsson", "eva@work.example", "now in Malmö")],
          "the server's edit reached B", b.persons())
    check(properties(server.get(book, "phone-3.vcf")) == properties(phone_card("now in Malmö")),
          "the server's card as it was sent")


def edit_travels(server, book, a, b):
    a.abm("add", "Ann Lee", "ann@example.org", "colleague")
    a.loop()
    b.loop()
    files = b.files()
    a.abm("edit", "1", "--name", "Ann Berg", "--address", "ann.berg@example.org")
    a.loop()
    b.loop()
    check(b.persons() == [("Ann Berg", "ann.berg@example.org", "colleague")], "B's book",
          b.persons())
    check(a.files() == b.files() == server.cards(book) == files, "the contact kept its file",
          files, a.files(), b.files(), server.cards(book))


def content_lines(text, leave_out=("NOTE",)):
    """A card's content lines, unfolded, exactly as written but for line ends
    and folding, without the properties named."""
    lines = []
    for line in re.split(r"\r?\n", text):
        if line[:1] in (" ", "\t") and lines:
            lines[-1] += line[1:]
        elif line:
            lines.append(line)
    return [line for line in lines if re.split(r"[;:]", line, 1)[0].upper() not in leave_out]


def b_edits_a_card_from_the_server(server, book, a, b):
    server.put(book, "phone-3.vcf", phone_card("met at the fair"))
    b.loop()
    before = b.card("phone-3.vcf")
    b.abm("edit", "1", "--comment", "now in Malmö")
    b.loop()
    after = b.card("phone-3.vcf")
    check(content_lines(after) == content_lines(before), "B rewrote more than NOTE", before, after)
    sent = server.get(book, "phone-3.vcf")
    check(properties(sent, ("NOTE",)) == properties(phone_card(""), ("NOTE",)),
          "the server's card lost fields", sent)
    check(vobject.readOne(sent).note.value == "now in Malmö", "the new note", sent)
    a.loop()
    check(a.persons() == [("Eva Nilsson", "eva@work.example", "now in Malmö")], "A's book",
          a.persons())


def conflict_keeps_both(server, book, a, b):
    a.abm("add", "Ann Lee", "ann@example.org", "colleague")
    a.loop()
    b.loop()
    a.abm("edit", "1", "--comment", "moved to Oslo")
    a.loop()
    b.abm("edit", "1", "--comment", "moved to Rome")
    result = b.loop()
    check("conflict" in result.stderr and "both kept" in result.stderr, "reported",
          result.stdout, result.stderr)
    both = [("Ann Lee", "ann@example.org", "moved to Oslo"),
            ("Ann Lee", "ann@example.org", "moved to Rome")]
    check(b.persons() == both, "B keeps both", b.persons())
    a.loop()
    check(a.persons() == both, "A gets both", a.persons())
    check(len(server.cards(book)) == 2, "two cards on the server", server.cards(book))


def server_card_named(server, book, fn):
    for name in server.cards(book):
        text = server.get(book, name)
        if vobject.readOne(text).fn.value == fn:
            return name, text
    raise Failure("no card named %s on the server" % fn)


def sample_groups_travel_both_ways(server, book, a, b):
    shutil.copy(SAMPLE, os.path.join(a.book, "ADDRBOOK.DAT"))
    a.loop()
    b.loop()
    friends = ["Ann Lee", "Bob Ray", "Family", "Ludwig van Beethoven"]
    family = ["Jan van Dijk", "Maria de la Cruz"]
    check(b.members("Friends") == friends and b.members("Family") == family,
          "B's groups, one nested in the other", b.members("Friends"), b.members("Family"))
    _, card = b.card_named("Friends")
    check(card.kind.value == "group" and len(card.contents["member"]) == 4, "Friends' card",
          card.serialize())
    # A phone takes Bob out of Friends and puts Cher into Family, through
    # the categories of their cards.
    name, text = server_card_named(server, book, "Bob Ray")
    server.put(book, name, re.sub(r"^CATEGORIES:.*\r?\n", "", text, flags=re.M))
    name, text = server_card_named(server, book, "Cher")
    server.put(book, name, text.replace("END:VCARD", "CATEGORIES:Family\r\nEND:VCARD"))
    a.loop()
    b.loop()
    friends.remove("Bob Ray")
    for device in (a, b):
        check(device.members("Friends") == friends, device.name + "'s Friends",
              device.members("Friends"))
        check(device.members("Family") == ["Cher"] + family, device.name + "'s Family",
              device.members("Family"))
    _, card = server_card_named(server, book, "Family")
    check(len(vobject.readOne(card).contents["member"]) == 3, "Family's card lists Cher", card)


def group_travels_both_ways(server, book, a, b):
    for name, address in (("Ann Lee", "ann@example.org"), ("Bob Ray", "bob@example.net"),
                          ("Cid Moe", "cid@example.com")):
        a.abm("add", name, address)
    a.abm("group", "new", "Team", "the project")
    a.abm("group", "add", "Team", "Ann Lee", "Bob Ray")
    a.loop()
    b.loop()
    check(b.members("Team") == ["Ann Lee", "Bob Ray"], "B's group", b.members("Team"))
    _, team = b.card_named("Team")
    _, ann = b.card_named("Ann Lee")
    check(team.kind.value == "group" and len(team.contents.get("member", [])) == 2,
          "a KIND:group card with its members", team.serialize())
    check(ann.categories.value == ["Team"], "the group in the member's CATEGORIES",
          ann.serialize())
    b.abm("group", "remove", "Team", "Bob Ray")
    b.abm("group", "add", "Team", "Cid Moe")
    b.loop()
    a.loop()
    check(a.members("Team") == ["Ann Lee", "Cid Moe"], "A's group", a.members("Team"))
    _, bob = a.card_named("Bob Ray")
    check("categories" not in bob.contents, "Bob left the group's category", bob.serialize())


def phone_categories_make_groups(server, book, a, b):
    for uid, name, categories in (("p-1", "Ann Lee", "Family,Work"), ("p-2", "Bob Ray", "Work")):
        server.put(book, uid + ".vcf", vcard(
            "VERSION:3.0", "UID:" + uid, "FN:" + name, "EMAIL:%s@example.org" % uid,
            "CATEGORIES:" + categories, "TEL:+1 555 0100"))
    b.loop()
    check(b.members("Work") == ["Ann Lee", "Bob Ray"] and b.members("Family") == ["Ann Lee"],
          "groups from categories", b.entries())
    a.loop()
    check(a.members("Work") == ["Ann Lee", "Bob Ray"], "and on A", a.entries())
    _, work = a.card_named("Work")
    check(work.kind.value == "group", "a KIND:group card for the category", work.serialize())


def readme_loop_works_as_printed(server, book, a, b):
    """The README's configuration and commands, as printed, in a fresh home:
    only the server's URL is this server's."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- sync config -->\s*```\w*\n(.*?)```", text, re.S)
    check(found, "no vdirsyncer configuration in the README")
    user = re.search(r'username = "([^"]+)"', found.group(1)).group(1)
    server.make_book("readme", user)
    config = re.sub(r'url = "[^"]*"', 'url = "%s"' % server.url("readme", user), found.group(1))
    home = os.path.join(a.home, "home")
    os.makedirs(os.path.join(home, ".config", "vdirsyncer"))
    with open(os.path.join(home, ".config", "vdirsyncer", "config"), "w") as out:
        out.write(config)
    env = {k: v for k, v in os.environ.items()
           if k not in ("ABM_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
    env.update(HOME=home, PATH=os.path.dirname(ABM) + os.pathsep + os.environ["PATH"])
    steps = re.findall(r"^\$ (.*)$", text[found.end():text.index("\n## ", found.end())], re.M)
    check(len(steps) >= 5, "the README's commands", steps)

    def step(command):
        result = run(["bash", "-c", command], env=env)
        check(result.returncode == 0, "README step failed: " + command, result.stdout,
              result.stderr)

    step("abm add 'Ann Lee' ann@example.org")
    server.put("readme", "phone-1.vcf", vcard("VERSION:3.0", "UID:phone-1", "FN:Bob Ray",
                                              "EMAIL:bob@example.net"), user)
    for command in steps:
        step(command)
    check(len(server.cards("readme", user)) == 2, "the book reached the server",
          server.cards("readme", user))
    server.put("readme", "phone-2.vcf", vcard("VERSION:3.0", "UID:phone-2", "FN:Cid Moe",
                                              "EMAIL:cid@example.com"), user)
    step(steps[-1])
    listed = run(["abm", "list"], env=env).stdout
    check(all(name in listed for name in ("Ann Lee", "Bob Ray", "Cid Moe")),
          "the server's cards reached the book", listed)


CASES = [
    ("a person added on A reaches B's book", person_added_on_a_reaches_b),
    ("an edit travels, and the contact keeps its file", edit_travels),
    ("a deletion travels", deletion_travels),
    ("a group made on A travels to B and B's changes back",
     group_travels_both_ways),
    ("a second run writes nothing", second_run_writes_nothing),
    ("a card the book cannot hold stays out, one it holds fitted comes in; both untouched",
     card_the_book_cannot_hold_stays_out),
    ("a card edited on the server updates B's entry", card_edited_on_the_server_updates_b),
    ("B's edit of a phone's card keeps its other fields", b_edits_a_card_from_the_server),
    ("a conflict keeps both versions", conflict_keeps_both),
    ("a phone's categories become groups on both devices", phone_categories_make_groups),
    ("a book's groups travel out and their members' changes back",
     sample_groups_travel_both_ways),
    ("the README's configuration and commands work as printed", readme_loop_works_as_printed),
]


def main():
    root = tempfile.mkdtemp(prefix="abm-sync-")
    # Every command runs in the scratch tree, so that a relative path (a
    # README step's, say) never lands in the directory the test was run from.
    os.chdir(root)
    server = Server(root)

    def stop_on_signal(number, frame):
        raise SystemExit(128 + number)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    failed = []
    try:
        server.start()
        for index, (title, case) in enumerate(CASES):
            if CHOSEN and case.__name__ not in CHOSEN:
                continue
            book = "case%d" % index
            server.make_book(book)
            folder = os.path.join(root, book)
            try:
                case(server, book, Device(folder, "A", server, book),
                     Device(folder, "B", server, book))
                print("ok      %s" % title)
            except Exception as error:
                failed.append(title)
                print("FAILED  %s\n%s" % (title, error if isinstance(error, Failure)
                                          else traceback.format_exc()))
    finally:
        server.stop()
    if failed:
        print("%d of %d cases failed; scratch files kept in %s" % (len(failed), len(CASES), root))
        return 1
    if os.environ.get("ABM_SYNC_TEST_KEEP"):
        print("scratch files kept in %s" % root)
    else:
        shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
