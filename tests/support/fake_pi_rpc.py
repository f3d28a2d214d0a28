#!/usr/bin/env python3
"""A stand-in for `pi --mode rpc` in tests: it answers the daemon's commands
as Pi's RPC mode does and logs every line it reads.

Usage: fake_pi_rpc.py SCENARIO.json LOG_FILE

Every line read is appended to LOG_FILE (flushed at once); on SIGTERM the
lines already written to it are read and logged before it exits. The scenario is a
JSON object whose members are all optional:
  state       the "data" of the get_state answer ({"sessionId": "pi-session-1",
              "sessionFile": "/sessions/pi-session-1.jsonl", "model":
              {"id": "stand-in-model"}, "isStreaming": false} by default)
  refuse_state  true: get_state is answered with "success": false
  commands    the "commands" of the get_commands answer ([] by default)
  start       lines (JSON values) written before anything is read
  reply       the assistant's content array for every prompt ([{"type":
              "text", "text": "echo: <message>"}] by default); each prompt
              is answered, then runs agent_start, the echo of the prompt as
              a user message_end, the assistant's message_end and
              agent_settled
  echoes      how many user message_end echoes of each prompt it writes (1)
  refuse_prompts  true: prompts are answered "success": false, error "busy",
              and start no turn
  models      the "models" of the get_available_models answer (a list
              with one model by default)
  exit_after  exit with status 3 after reading this many lines
  stderr      text written to standard error at start
  silent_prompts  true: prompts are accepted and nothing follows (a wedged
              round)
  ready       as a reviewer's extension does at session start: ready.json
              beside $DRAV_PI_REVIEWER_MANIFEST lists the Pi names of the
              manifest's tools, sorted, less those in ready["drop"]
It reads until its input ends, then exits 0.
"""

import json
import os
import signal
import sys

out = sys.stdout.buffer


def send(value):
    out.write(json.dumps(value, separators=(",", ":")).encode("utf-8") + b"\n")
    out.flush()


def write_ready(drop):
    manifest_path = os.environ["DRAV_PI_REVIEWER_MANIFEST"]
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    names = list(manifest["fileTools"])
    for server in manifest["servers"]:
        names.extend(tool["pi"] for tool in server["tools"])
    ready = os.path.join(os.path.dirname(manifest_path), "ready.json")
    with os.fdopen(os.open(ready + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
        json.dump({"active": sorted(n for n in names if n not in drop)}, out)
    os.replace(ready + ".tmp", ready)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        scenario = json.load(f)
    log = open(sys.argv[2], "a", encoding="utf-8")
    if "stderr" in scenario:
        sys.stderr.write(scenario["stderr"])
        sys.stderr.flush()
    if "ready" in scenario and "DRAV_PI_REVIEWER_MANIFEST" in os.environ:
        write_ready(scenario["ready"].get("drop", []))
    for value in scenario.get("start", []):
        send(value)
    state = scenario.get("state", {"sessionId": "pi-session-1", "sessionFile": "/sessions/pi-session-1.jsonl",
                                   "model": {"id": "stand-in-model"}, "isStreaming": False})
    # Lines are read from the descriptor itself, so that on SIGTERM what the
    # daemon wrote before ending the process (an abort, say) is still logged.
    pending = bytearray()
    unread = []

    def split(chunk):
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            unread.append(line.decode("utf-8"))

    def take():
        text = unread.pop(0)
        log.write(text + "\n")
        log.flush()
        return text

    def drain_and_exit(signum, frame):
        os.set_blocking(0, False)
        while True:
            try:
                chunk = os.read(0, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            split(chunk)
        while unread:
            take()
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, drain_and_exit)

    def stdin_lines():
        while True:
            while unread:
                yield take()
            chunk = os.read(0, 65536)
            if not chunk:
                if pending:
                    unread.append(bytes(pending).decode("utf-8"))
                    pending.clear()
                    yield take()
                return
            split(chunk)

    read = 0
    for text in stdin_lines():
        read += 1
        if "exit_after" in scenario and read >= scenario["exit_after"]:
            sys.exit(3)
        try:
            command = json.loads(text)
        except ValueError:
            continue
        kind, ident = command.get("type"), command.get("id")
        if kind == "get_state":
            if scenario.get("refuse_state"):
                send({"type": "response", "id": ident, "command": kind, "success": False, "error": "no"})
            else:
                send({"type": "response", "id": ident, "command": kind, "success": True, "data": state})
        elif kind == "get_commands":
            send({"type": "response", "id": ident, "command": kind, "success": True,
                  "data": {"commands": scenario.get("commands", [])}})
        elif kind == "prompt":
            message = command.get("message", "")
            if scenario.get("refuse_prompts"):
                send({"type": "response", "id": ident, "command": kind, "success": False, "error": "busy"})
                continue
            if scenario.get("silent_prompts"):
                send({"type": "response", "id": ident, "command": kind, "success": True})
                continue
            send({"type": "response", "id": ident, "command": kind, "success": True})
            send({"type": "agent_start"})
            for _ in range(scenario.get("echoes", 1)):
                send({"type": "message_end",
                      "message": {"role": "user", "content": [{"type": "text", "text": message}]}})
            content = scenario.get("reply", [{"type": "text", "text": "echo: " + message}])
            send({"type": "message_end", "message": {"role": "assistant", "content": content, "model": "stand-in-model",
                                                     "usage": {"input": 10, "output": 2, "cacheRead": 0,
                                                               "cacheWrite": 0}}})
            send({"type": "agent_settled"})
        elif kind == "get_available_models":
            models = scenario.get("models", [{"id": "stand-in-model", "provider": "stand-in", "name": "Stand-in"}])
            send({"type": "response", "command": kind, "success": True, "data": {"models": models}})
        elif kind == "abort":
            send({"type": "response", "id": ident, "command": kind, "success": True})
    sys.exit(0)


main()
