#!/usr/bin/env python3
"""Time and peak memory of the abm tool on inputs crafted to make work
unbounded: groups that name each other many times (export --format mutt),
an endless stream of valid records (import), one card of very many short
lines (import).  Each case runs in a process of its own; the peak size is
that process's and its children's.

usage: bench/tool_inputs.py PATH/TO/abm   (a Release build; needs GNU time)
"""
import os
import struct
import subprocess
import sys
import tempfile
import time


def person(ident, name, address):
    return (struct.pack('<H', ident) + bytes([len(name)]) + name.encode() +
            bytes([len(address)]) + address.encode() + b'\0')


def group(ident, name, members):
    return (struct.pack('<H', ident | 0x8000) + bytes([len(name)]) + name.encode() +
            bytes([len(members)]) + b''.join(struct.pack('<H', m) for m in members) + b'\0')


def write_book(directory, entries):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, 'ADDRBOOK.DAT'), 'wb') as out:
        out.write(b'\x02' + struct.pack('<H', len(entries)) + b''.join(entries))


def run(label, command):
    """Runs `command` (a list, or a shell line) once under GNU time, which
    forks it from a process of its own small size, so that the peak resident
    size is that of the command and what it started."""
    if isinstance(command, str):
        command = ['/bin/sh', '-c', command]
    with tempfile.NamedTemporaryFile('r') as report:
        start = time.monotonic()
        subprocess.run(['/usr/bin/time', '-f', '%M', '-o', report.name] + command,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        seconds = time.monotonic() - start
        peak = int(report.read().split()[-1])
    print(f'{label:<56} {seconds:7.2f} s {peak / 1024:8.1f} MB')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = os.path.abspath(sys.argv[1])
    if not os.path.exists('/usr/bin/time'):
        sys.exit('needs GNU time (apt-get install time)')
    with tempfile.TemporaryDirectory() as scratch:
        five = os.path.join(scratch, 'five')
        entries = [person(1, 'Ann Lee', 'al@x')]
        for ident in range(2, 7):
            members = [2 + k % 6 for k in range(255)]
            members[0] = 1
            entries.append(group(ident, f'G{ident}', members))
        write_book(five, entries)
        every = os.path.join(scratch, 'every')
        members = [1] + list(range(2, 256))
        entries = [person(1, 'Ann Lee', 'al@x')]
        entries += [group(ident, f'G{ident}', members) for ident in range(2, 256)]
        entries.append(group(256, 'Top', members))
        write_book(every, entries)
        card = os.path.join(scratch, 'card.vcf')
        with open(card, 'w') as out:
            out.write('BEGIN:VCARD\nFN:A\nEMAIL:a@x\n' + 'X:y\n' * 1000000 + 'END:VCARD\n')
        empty = os.path.join(scratch, 'empty')
        os.makedirs(empty)

        run('export mutt: 5 groups x 255 members (2.6 KB book)',
            [tool, '-C', five, 'export', '--format', 'mutt'])
        run('export mutt: top + 255 groups each naming all 255',
            [tool, '-C', every, 'export', '--format', 'mutt'])
        run("import: yes 'Ann Lee,a@x' (endless valid records)",
            f"yes 'Ann Lee,a@x' | '{tool}' -C '{empty}' import --format csv "
            "--columns name,address -")
        run('import: one 4 MB card of 1M short lines', [tool, '-C', empty, 'import', card])


if __name__ == '__main__':
    main()
