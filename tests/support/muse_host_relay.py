#!/usr/bin/env python3
"""A Muse host (`muse serve`) whose every word the test decides.

Usage: muse_host_relay.py CONTROL_FILE LOG_FILE

Every line read on standard input is appended to LOG_FILE at once. The test
appends lines to CONTROL_FILE; each complete line is acted on in order:
  !exit N       exits with status N
  !stderr TEXT  writes TEXT and a line feed to standard error
  !stay         standard input's end no longer ends the host
  anything else is written to standard output as it stands, with a line feed
Without !stay the host exits 0 once its standard input ends.
"""
import os
import sys
import threading
import time

control_path, log_path = sys.argv[1], sys.argv[2]
stay = threading.Event()
log = open(log_path, "a", encoding="utf-8")


def read_input():
    for line in sys.stdin.buffer:
        log.write(line.decode("utf-8").rstrip("\n") + "\n")
        log.flush()
    # The control file may hold a !stay that is not acted on yet.
    with open(control_path, "rb") as control:
        staying = stay.is_set() or b"!stay\n" in control.read()
    while staying:
        time.sleep(3600)
    os._exit(0)


threading.Thread(target=read_input, daemon=True).start()
offset = 0
pending = b""
while True:
    try:
        with open(control_path, "rb") as control:
            control.seek(offset)
            chunk = control.read()
    except FileNotFoundError:
        chunk = b""
    offset += len(chunk)
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        text = line.decode("utf-8")
        if text.startswith("!exit "):
            sys.stdout.flush()
            os._exit(int(text[6:]))
        elif text.startswith("!stderr "):
            sys.stderr.write(text[8:] + "\n")
            sys.stderr.flush()
        elif text == "!stay":
            stay.set()
        else:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
    time.sleep(0.01)
