#!/usr/bin/env python3
"""A stand-in for `codex app-server` in tests: it replays a scenario file and
logs every line it reads from its standard input.

Usage: fake_codex_app_server.py SCENARIO.json LOG_FILE [ARGUMENT...]

Every start appends its further arguments (a JSON array) as one line to
LOG_FILE.argv. A scenario that is an object {"runs": [steps, steps, ...]}
plays the steps of the n-th start on the n-th start (counted in that file);
a plain array of steps plays on every start. A scenario that is an object
{"by_method": {method: answer, ...}} answers each request by its method
instead, whatever their order: an answer {"result": v} or {"error": e}; a
method it does not list gets the error -32601 "Method not found: <method>".
Lines without an id (notifications) are only logged.

The scenario is a JSON array of steps, run in order:
  {"send": value}            writes the value as one compact JSON line
  {"raw": text}              writes text and a line feed as they stand
  {"long_line": n}           writes n bytes of "x" and a line feed, in pieces
  {"reply": {"result": v}}   reads our next line (a request) and answers it
  {"reply": {"error": e}}      with its id and the given result or error
  {"reply_raw": [text, ...]} reads our next line and writes each text as a
                             line, every "{id}" replaced by that line's id
                             and every "{sessionId}" by its params' sessionId
  {"read": n}                reads n lines (our answers to the child's requests)
  {"exit": code}             exits at once with that status
  {"pause": true}            reads and writes nothing more until it is killed
When the steps are done it reads until its input ends, then exits 0.
Every line read is appended to LOG_FILE (one line each, flushed at once).
"""

import json
import signal
import sys

out = sys.stdout.buffer
log = open(sys.argv[2], "a", encoding="utf-8")


def write_line(text):
    out.write(text.encode("utf-8") + b"\n")
    out.flush()


def read_line():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    text = line.decode("utf-8").rstrip("\n")
    log.write(text + "\n")
    log.flush()
    return text


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        steps = json.load(f)
    argv_log = sys.argv[2] + ".argv"
    try:
        with open(argv_log, encoding="utf-8") as f:
            run = sum(1 for _ in f)
    except FileNotFoundError:
        run = 0
    with open(argv_log, "a", encoding="utf-8") as f:
        f.write(json.dumps(sys.argv[3:]) + "\n")
    if isinstance(steps, dict) and "by_method" in steps:
        answers = steps["by_method"]
        while True:
            request = json.loads(read_line())
            if "id" not in request or "method" not in request:
                continue
            answer = {"id": request["id"]}
            answer.update(answers.get(request["method"], {
                "error": {"code": -32601, "message": "Method not found: " + request["method"]}}))
            write_line(json.dumps(answer, separators=(",", ":")))
    if isinstance(steps, dict):
        steps = steps["runs"][run]
    for step in steps:
        if "send" in step:
            write_line(json.dumps(step["send"], separators=(",", ":")))
        elif "raw" in step:
            write_line(step["raw"])
        elif "long_line" in step:
            piece = b"x" * (1 << 20)
            left = step["long_line"]
            while left > 0:
                out.write(piece[:left])
                left -= len(piece)
            out.write(b"\n")
            out.flush()
        elif "reply" in step:
            request = json.loads(read_line())
            answer = {"id": request["id"]}
            answer.update(step["reply"])
            write_line(json.dumps(answer, separators=(",", ":")))
        elif "reply_raw" in step:
            request = json.loads(read_line())
            session_id = str((request.get("params") or {}).get("sessionId", ""))
            for text in step["reply_raw"]:
                write_line(text.replace("{id}", json.dumps(request["id"])).replace("{sessionId}", session_id))
        elif "read" in step:
            for _ in range(step["read"]):
                read_line()
        elif "exit" in step:
            sys.exit(step["exit"])
        elif "pause" in step:
            while True:
                signal.pause()
    while True:
        read_line()


main()
