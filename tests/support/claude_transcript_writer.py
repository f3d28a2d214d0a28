#!/usr/bin/env python3
"""A stand-in for Claude Code that writes a session transcript.

Usage: claude_transcript_writer.py FIXTURE CLAUDE_HOME RECORDS [claude args]

Claude Code's own arguments follow the three paths. `--version` answers at
once. Started with `--session-id S`, it writes the lines of FIXTURE (a
Claude Code transcript whose "@SESSION@" and "@CWD@" stand for the session id
and the working directory) to CLAUDE_HOME/projects/<project dir>/<S>.jsonl,
the way Claude Code names a working directory's project folder, one line
at a time. Every line up to the last is written whole; then it waits until
RECORDS/continue exists, writes the last line without its line feed, writes
the line feed a moment later, and stays until its input ends, as a live
session does. It writes its pid to RECORDS/claude.pid once started.
Started with `--resume S` while RECORDS/resume-writes exists, it appends the
lines of FIXTURE to S's transcript again (other uuids) before it stays.
"""
import os
import sys
import time

fixture, claude_home, records = sys.argv[1:4]
args = sys.argv[4:]
if args[:1] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)

# A temporary file of this process's own: two stand-ins may start at once
# (a launch beside a probe or a second agent), and the last to start names
# itself in claude.pid.
pid_tmp = os.path.join(records, "claude.pid.%d.tmp" % os.getpid())
with open(pid_tmp, "w") as out:
    out.write(str(os.getpid()))
os.replace(pid_tmp, os.path.join(records, "claude.pid"))

session = args[args.index("--session-id") + 1] if "--session-id" in args else None
# Resumed (`--resume S`) while RECORDS/resume-writes exists, it appends the
# lines of FIXTURE to S's transcript once more, all at once, under other
# uuids: the session going on after a restart.
resumed = args[args.index("--resume") + 1] if "--resume" in args else None
if resumed is not None and os.path.exists(os.path.join(records, "resume-writes")):
    cwd = os.getcwd()
    project = "".join("-" if c in "/.:" else c for c in cwd)
    path = os.path.join(claude_home, "projects", project, resumed + ".jsonl")
    with open(fixture) as f:
        text = f.read().replace("@SESSION@", resumed).replace("@CWD@", cwd).replace("7b0000", "7c0000")
    with open(path, "a") as out:
        out.write(text if text.endswith("\n") else text + "\n")
        out.flush()
if session is not None:
    cwd = os.getcwd()
    project = "".join("-" if c in "/.:" else c for c in cwd)
    folder = os.path.join(claude_home, "projects", project)
    os.makedirs(folder, exist_ok=True)
    with open(fixture) as f:
        lines = [line.replace("@SESSION@", session).replace("@CWD@", cwd) for line in f.read().split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    with open(os.path.join(folder, session + ".jsonl"), "a") as out:
        for line in lines[:-1]:
            out.write(line + "\n")
            out.flush()
        while not os.path.exists(os.path.join(records, "continue")):
            time.sleep(0.05)
        out.write(lines[-1])
        out.flush()
        time.sleep(0.5)
        out.write("\n")
        out.flush()
    print("transcript written", flush=True)

for _ in sys.stdin:
    pass
