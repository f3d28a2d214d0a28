#!/usr/bin/env python3
"""Leaves an orphan whose run mark cannot be read yet, for as long as a test holds it.

  held_orphan.py HOLD PID_FILE THEN

Forks a child in a session of its own, writes the child's pid to PID_FILE
and exits, so that the child is adopted by the nearest subreaper. The
child's first thread then ends while a second one waits for a writer to
open the FIFO HOLD: meanwhile the process is neither gone nor has an
environment to read, as a process in the middle of an exec or of its exit
shows for a moment. Once let go, the child, as THEN says, either execs
`sleep 300` ("exec"), or starts `sleep 300`, writes its pid to
PID_FILE.next and exits ("exit"), handing that sleep to the subreaper in
turn. Each sleep keeps the environment, and with it the run mark.
"""
import ctypes
import os
import sys
import threading

hold, pid_file, then = sys.argv[1:4]
SLEEP = ["sleep", "300"]


def write_pid(path, pid):
    with open(path + ".tmp", "w") as out:
        out.write(str(pid))
    os.replace(path + ".tmp", path)


child = os.fork()
if child:
    write_pid(pid_file, child)
    os._exit(0)
os.setsid()
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)


def finish():
    os.close(os.open(hold, os.O_RDONLY))
    if then == "exec":
        os.execvp(SLEEP[0], SLEEP)
    sleeper = os.fork()
    if sleeper == 0:
        os.execvp(SLEEP[0], SLEEP)
    write_pid(pid_file + ".next", sleeper)
    os._exit(0)


threading.Thread(target=finish).start()
# Only this thread ends; the process goes on in the other one.
ctypes.CDLL(None).pthread_exit(None)
