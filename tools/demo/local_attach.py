#!/usr/bin/env python3
"""Spawns an agent on a running daemon, lists it, attaches, types a line,
reads the answer, detaches and stops the agent: the control socket's frames
written with the standard library alone. With --keep the agent is left
running (to see it come back after the daemon restarts with its agents).
It drives the demo agent (tools/demo/local_agent.sh) or a real program: it
waits for the demo's marker; from a program that prints none, for the end of
its turn where the daemon reports it (the status stream shows the turn
attested, then the agent awaiting input), else for its output to pause.
The agent is not private, so its hooks reach the daemon.

usage: local_attach.py [--keep] [--wait SECONDS] SOCKET [TEXT]

--wait bounds each wait for the daemon or the agent (default 60 s).

A frame is a type byte, the payload length as a signed 32-bit big-endian
integer, then the payload; strings inside binary payloads carry the same
length prefix.
"""

import json
import os
import select
import socket
import struct
import sys
import time

SPAWN, ATTACH, STDIN, DETACH, LIST, STOP_V2, STATUS_SUBSCRIBE = 1, 2, 3, 5, 6, 10, 16
ATTACHED, STDOUT, EXITED, ERROR, AGENT_LIST, STOP_ACK, DAEMON_STATUS = 64, 65, 66, 67, 68, 70, 76
REPLY_LIMIT_SECONDS = 60
# A program that prints no marker, and whose turns the daemon does not
# report, is taken to be waiting for input once its output has paused this
# long; a reported turn's output is taken until it pauses this long after
# the turn's end.
QUIET_SECONDS = 2.0


class WaitRanOut(Exception):
    pass


def lp(text):
    data = text.encode()
    return struct.pack(">i", len(data)) + data


def connect(path, frame_type, payload):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(REPLY_LIMIT_SECONDS)
    conn.connect(path)
    send(conn, frame_type, payload)
    return conn


def send(conn, frame_type, payload):
    conn.sendall(struct.pack(">Bi", frame_type, len(payload)) + payload)


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        try:
            chunk = conn.recv(count - len(data))
        except socket.timeout:
            if data:
                raise SystemExit(f"local_attach: the daemon stopped in the middle of a frame for {REPLY_LIMIT_SECONDS} s")
            raise WaitRanOut()
        if not chunk:
            raise SystemExit("the daemon closed the connection")
        data += chunk
    return data


def read_frame(conn):
    frame_type, length = struct.unpack(">Bi", read_exact(conn, 5))
    payload = read_exact(conn, length)
    if frame_type == ERROR:
        raise SystemExit("daemon: " + payload.decode(errors="replace"))
    return frame_type, payload


def attached_id(payload):
    (length,) = struct.unpack(">i", payload[:4])
    return payload[4:4 + length].decode(), payload[4 + length:]


def read_output_until(conn, fragment, what, seen=b"", start=None, status=None, agent_id=None):
    """Stdout frames until `fragment` has appeared, or until the output
    pauses after something past `start` (default: what was seen before) was
    printed; all bytes read. With a status subscription, a turn of
    `agent_id` that the daemon attests is waited for to its end instead,
    and the output taken until it pauses after that end."""
    deadline = time.monotonic() + REPLY_LIMIT_SECONDS
    start = len(seen) if start is None else start
    attested, ended = False, False
    last_output = time.monotonic()
    try:
        while fragment not in seen:
            now = time.monotonic()
            if now >= deadline:
                raise WaitRanOut()
            if len(seen) > start and (ended or not attested):
                # Paused: the output's pause, not the status stream's, counts.
                if now - last_output >= QUIET_SECONDS:
                    return seen
                wait = min(deadline, last_output + QUIET_SECONDS) - now
            else:
                wait = deadline - now
            readable, _, _ = select.select([conn] + ([status] if status else []), [], [], wait)
            if status in readable:
                row = agent_row(status, agent_id)
                if row is not None and not ended:
                    if row.get("turn_attested"):
                        attested = True
                    elif attested and row.get("awaiting_input"):
                        # What the turn printed may still be on its way.
                        ended, last_output = True, time.monotonic()
            if conn in readable:
                frame_type, payload = read_frame(conn)
                if frame_type == STDOUT:
                    seen += payload
                    last_output = time.monotonic()
                elif frame_type == EXITED:
                    raise SystemExit("local_attach: the agent exited early")
    except WaitRanOut:
        raise SystemExit(f"local_attach: no {what} from the agent within {REPLY_LIMIT_SECONDS} s")
    return seen


def agent_row(status, agent_id):
    """The agent's row of the next status snapshot; None when it has none."""
    frame_type, payload = read_frame(status)
    if frame_type != DAEMON_STATUS:
        return None
    for row in json.loads(payload).get("agents") or []:
        if row.get("id") == agent_id:
            return row
    return None


def show(label, data):
    for line in data.decode(errors="replace").replace("\r", "").splitlines():
        if line.strip():
            print(f"{label}: {line}")


def main():
    args = sys.argv[1:]
    global REPLY_LIMIT_SECONDS
    keep = bool(args) and args[0] == "--keep"
    if keep:
        args = args[1:]
    if len(args) >= 2 and args[0] == "--wait":
        try:
            REPLY_LIMIT_SECONDS = int(args[1])
        except ValueError:
            raise SystemExit(__doc__)
        args = args[2:]
    if len(args) not in (1, 2):
        raise SystemExit(__doc__)
    path = args[0]
    text = args[1] if len(args) == 2 else "hello"

    # Spawn: work location 0 (this directory), 100x30, vendor, directory, no
    # arguments, not private (a private agent's hooks have no way to the
    # daemon), no title. The spawning connection stays attached.
    spawn = (struct.pack(">BHH", 0, 100, 30) + lp("claude") + lp(os.getcwd()) +
             struct.pack(">i", 0) + bytes([0, 0]))
    owner = connect(path, SPAWN, spawn)
    frame_type, payload = read_frame(owner)
    if frame_type != ATTACHED:
        raise SystemExit(f"unexpected reply {frame_type} to Spawn")
    agent_id, replay = attached_id(payload)
    print(f"spawned {agent_id}")
    try:
        drive(path, owner, agent_id, replay, text, keep)
    except (SystemExit, WaitRanOut):
        # Given up on: the agent is not left behind unless asked to be.
        if not keep:
            try:
                stop(path, agent_id)
            except (SystemExit, WaitRanOut, OSError):
                pass
        raise


def stop(path, agent_id):
    stopper = connect(path, STOP_V2, bytes([0]) + lp(agent_id))
    frame_type, payload = read_frame(stopper)
    stopper.close()
    return payload.decode()


def drive(path, owner, agent_id, replay, text, keep):
    read_output_until(owner, b"demo agent ready", "output", replay, start=0)

    lister = connect(path, LIST, b"")
    frame_type, payload = read_frame(lister)
    for row in payload.decode().splitlines():
        print("listed: " + row.replace("\t", " | "))
    lister.close()

    viewer = connect(path, ATTACH, agent_id.encode())
    frame_type, payload = read_frame(viewer)
    if frame_type != ATTACHED:
        raise SystemExit(f"unexpected reply {frame_type} to Attach")
    _, replay = attached_id(payload)
    show("replayed", replay)
    # Subscribed before the line is typed: the turn it starts is seen.
    status = connect(path, STATUS_SUBSCRIBE, b"")
    send(viewer, STDIN, (text + "\r").encode())
    show("output", read_output_until(viewer, b"heard: " + text.encode(), "answer", status=status, agent_id=agent_id))
    status.close()
    send(viewer, DETACH, b"")
    viewer.close()
    print("detached")
    if keep:
        owner.close()
        print(f"left {agent_id} running")
        return

    print("stop: " + stop(path, agent_id))

    while True:
        frame_type, payload = read_frame(owner)
        if frame_type == EXITED:
            (code,) = struct.unpack(">i", payload)
            print(f"exited with code {code}")
            break
    owner.close()


if __name__ == "__main__":
    try:
        main()
    except WaitRanOut:
        raise SystemExit(f"local_attach: the daemon did not answer within {REPLY_LIMIT_SECONDS} s")
