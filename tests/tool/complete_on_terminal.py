"""Types command lines into an interactive shell on a terminal and shows
what its completion made of them.

    complete_on_terminal.py SHELL SETUP LINE...

Starts SHELL (bash or zsh) on a pseudo-terminal, runs SETUP, then types each
LINE, in which a tab asks for completion, and runs what the line has become
with printf in front, so that each word the shell would pass shows as <word>.
Prints one such line for each LINE.
"""

import os
import pty
import re
import select
import sys
import time

shell, setup, lines = sys.argv[1], sys.argv[2], sys.argv[3:]
command = {"bash": ["bash", "--norc", "--noprofile", "-i"], "zsh": ["zsh", "-f", "-i"]}[shell]
environment = dict(os.environ, TERM="dumb", PS1="$ ", PS2="> ", INPUTRC="/dev/null")
pid, terminal = pty.fork()
if pid == 0:
    os.execvpe(command[0], command, environment)

output = b""


def read_until(done, seconds):
    global output
    end = time.time() + seconds
    while not done() and time.time() < end:
        ready, _, _ = select.select([terminal], [], [], 0.05)
        if ready:
            try:
                output += os.read(terminal, 4096)
            except OSError:
                break


def shown():
    # Only printf's lines; the shell's redrawing of the typed ones does not
    # end in ">".
    lines = output.decode(errors="replace").replace("\r", "").split("\n")
    return [line for line in lines if re.fullmatch(r"(<[^<>]*>)+", line)]


def prompted(count, seconds):
    """Waits for the count-th line shown and the prompt after it: zsh
    drops what is typed before it reads the line."""
    read_until(lambda: len(shown()) >= count, seconds)
    if len(shown()) < count:
        return
    text = output.decode(errors="replace")
    mark = text.rfind(shown()[count - 1])
    read_until(lambda: "$ " in output.decode(errors="replace")[mark:], seconds)
    time.sleep(0.1)


# The first line shown says that the setup is done.
os.write(terminal, (setup + "; printf '<%s>\\n' ready\n").encode())
prompted(1, 30)
for count, line in enumerate(lines, 2):
    # Ctrl-A goes to the start of the line, Ctrl-E to its end.
    os.write(terminal, (line + "\x01printf '<%s>' \x05; echo\n").encode())
    prompted(count, 10)
os.write(terminal, b"exit\n")
read_until(lambda: False, 0.3)
os.waitpid(pid, 0)
for line in shown()[1:]:
    print(line)
