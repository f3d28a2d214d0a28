#!/usr/bin/env python3
"""A stand-in for `pi --mode rpc` in tests: it answers the daemon's commands
as Pi's RPC mode does and logs every line it reads.

Usage: fake_pi_rpc.py SCENARIO.json LOG_FILE

Every line written to its input is appended to LOG_FILE (flushed at once)
by a keeper process outside its process tree and group: the keeper reads the
input, logs each line and hands it on, so a line the daemon wrote just before
it killed the tree is still logged once the keeper reads it. When the stand-in
ends by itself (its input ended, or exit_after) the keeper ends first; when it
is killed or crashes, the keeper logs the whole lines still unread and ends.
The scenario is a JSON object whose members are all optional:
  state       the "data" of the get_state answer ({"sessionId": "pi-session-1",
              "sessionFile": "/sessions/pi-session-1.jsonl", "model":
              {"id": "stand-in-model"}, "isStreaming": false} by default)
  refuse_state  true: get_state is answered with "success": false
  commands    the "commands" of the get_commands answer ([] by default)
  start       lines (JSON values) written before anything is read
  reply       the assistant's content array for every prompt ([{"type":
              "text", "text": "echo: <message>"}] by default); each prompt
              is answered, then runs what the published Pi writes for a
              run of one turn: agent_start, turn_start, the echo of the
              prompt as a user message_start and message_end, the
              assistant's message_start and message_end, turn_end and
              agent_end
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
import select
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


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def keep(log_path, forward, life):
    """The keeper: logs each line of the input and hands it to the stand-in
    through `forward`. `life` reads b"e" when the stand-in ends by itself and
    ends without a byte when it was killed or crashed."""
    log = open(log_path, "a", encoding="utf-8")
    pending = bytearray()

    def logged(lines):
        for line in lines:
            log.write(line.decode("utf-8") + "\n")
        log.flush()

    def split(chunk):
        pending.extend(chunk)
        lines = []
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            lines.append(line)
        return lines

    while True:
        ready, _, _ = select.select([0, life], [], [])
        if 0 in ready:
            chunk = os.read(0, 65536)
            if not chunk:
                if pending:
                    logged([bytes(pending)])
                    try:
                        write_all(forward, bytes(pending))
                    except BrokenPipeError:
                        pass
                return
            lines = split(chunk)
            logged(lines)
            try:
                write_all(forward, b"".join(line + b"\n" for line in lines))
            except BrokenPipeError:
                pass
            continue
        if os.read(life, 1) == b"e":
            return
        # Killed: what was written to its input before the kill is logged.
        os.set_blocking(0, False)
        while True:
            try:
                chunk = os.read(0, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            logged(split(chunk))
        return


def start_keeper(log_path):
    """Starts the keeper (a grandchild in a session of its own, so neither
    the group kill nor the walk of this process's descendants reaches it) and
    puts its pipe in place of the standard input. Answers the ends of the
    pipes that tell it this process ended by itself and that it is gone."""
    forward_r, forward_w = os.pipe()
    life_r, life_w = os.pipe()
    gone_r, gone_w = os.pipe()
    first = os.fork()
    if first == 0:
        os.setsid()
        if os.fork() == 0:
            for fd in (forward_r, life_w, gone_r):
                os.close(fd)
            null = os.open(os.devnull, os.O_RDWR)
            os.dup2(null, 1)
            os.dup2(null, 2)
            try:
                keep(log_path, forward_w, life_r)
            finally:
                os._exit(0)
        os._exit(0)
    os.waitpid(first, 0)
    os.dup2(forward_r, 0)
    for fd in (forward_r, forward_w, life_r, gone_w):
        os.close(fd)
    return life_w, gone_r


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        scenario = json.load(f)
    life, gone = start_keeper(sys.argv[2])

    def end(status):
        # The keeper goes first, and with it the daemon's end of the input.
        try:
            os.write(life, b"e")
        except BrokenPipeError:
            pass
        while os.read(gone, 1):
            pass
        sys.exit(status)

    if "stderr" in scenario:
        sys.stderr.write(scenario["stderr"])
        sys.stderr.flush()
    if "ready" in scenario and "DRAV_PI_REVIEWER_MANIFEST" in os.environ:
        write_ready(scenario["ready"].get("drop", []))
    for value in scenario.get("start", []):
        send(value)
    state = scenario.get("state", {"sessionId": "pi-session-1", "sessionFile": "/sessions/pi-session-1.jsonl",
                                   "model": {"id": "stand-in-model"}, "isStreaming": False})
    # Ended by SIGTERM, the keeper logs what is still unread.
    signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(128 + signum))

    def stdin_lines():
        pending = b""
        while True:
            chunk = os.read(0, 65536)
            if not chunk:
                if pending:
                    yield pending.decode("utf-8")
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                yield line.decode("utf-8")

    read = 0
    for text in stdin_lines():
        read += 1
        if "exit_after" in scenario and read >= scenario["exit_after"]:
            end(3)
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
            send({"type": "turn_start"})
            user = {"role": "user", "content": [{"type": "text", "text": message}]}
            for _ in range(scenario.get("echoes", 1)):
                send({"type": "message_start", "message": user})
                send({"type": "message_end", "message": user})
            content = scenario.get("reply", [{"type": "text", "text": "echo: " + message}])
            assistant = {"role": "assistant", "content": content, "model": "stand-in-model", "stopReason": "stop",
                         "usage": {"input": 10, "output": 2, "cacheRead": 0, "cacheWrite": 0}}
            send({"type": "message_start", "message": dict(assistant, content=[])})
            send({"type": "message_end", "message": assistant})
            send({"type": "turn_end", "message": assistant, "toolResults": []})
            send({"type": "agent_end", "messages": [user, assistant]})
        elif kind == "get_available_models":
            models = scenario.get("models", [{"id": "stand-in-model", "provider": "stand-in", "name": "Stand-in"}])
            send({"type": "response", "command": kind, "success": True, "data": {"models": models}})
        elif kind == "abort":
            send({"type": "response", "id": ident, "command": kind, "success": True})
    end(0)


main()
