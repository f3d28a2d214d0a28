#!/usr/bin/env python3
"""A scripted agent for the tests of our ACP connection.

It speaks JSON-RPC, one object per line, on its standard streams, and does
what each request from us asks (the method names below). It also sends what a
well-behaved agent never would: malformed lines, odd ids, CRLF, a byte-order
mark, silence, an exit with calls pending.
"""

import json
import sys

out = sys.stdout.buffer
received = []  # every raw line from us, as text
next_id = 0  # our own requests are numbered from 0, like the official SDK's


def send_raw(data: bytes):
    out.write(data)
    out.flush()


def send(obj):
    send_raw(json.dumps(obj, separators=(",", ":")).encode() + b"\n")


def read_frame():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    text = line.decode().rstrip("\n")
    received.append(text)
    return json.loads(text)


def answer(frame, result):
    send({"jsonrpc": "2.0", "id": frame["id"], "result": result})


def handle(frame):
    global next_id
    method = frame.get("method")
    params = frame.get("params")
    if "id" not in frame:
        return  # notifications from us are only recorded
    fid = frame["id"]
    if method == "echo":
        answer(frame, params)
    elif method == "received":
        answer(frame, received[:-1])
    elif method == "fail":
        send({"jsonrpc": "2.0", "id": fid, "error": params})
    elif method == "raw_reply":
        # params: a list of texts, each written as one line with {id} replaced.
        for text in params:
            send_raw(text.replace("{id}", json.dumps(fid)).encode() + b"\n")
    elif method == "raw":
        # params: {"bytes": text written as latin-1 bytes}, then the answer.
        send_raw(params["bytes"].encode("latin-1"))
        answer(frame, "after")
    elif method == "ask":
        # Sends us a request (raw id as given) and, right behind it, a
        # notification; answers with what we answered.
        our_id = params.get("id", next_id)
        next_id += 1
        request = {"jsonrpc": "2.0", "id": our_id, "method": params["method"]}
        if "params" in params:
            request["params"] = params["params"]
        send(request)
        send({"jsonrpc": "2.0", "method": "behind", "params": {}})
        reply = read_frame()
        answer(frame, reply)
    elif method == "notify":
        for i in range(params["count"]):
            send({"jsonrpc": "2.0", "method": "session/update", "params": {"n": i}})
        answer(frame, None)
    elif method == "stderr":
        sys.stderr.write(params)
        sys.stderr.flush()
        answer(frame, None)
    elif method in ("session/set_model", "session/set_config_option"):
        # A model change: never answered for the model "silent", refused for
        # "broken", else accepted.
        chosen = params.get("modelId", params.get("value"))
        if chosen == "silent":
            pass
        elif chosen == "broken":
            send({"jsonrpc": "2.0", "id": fid, "error": {"code": -32602, "message": "Unknown model"}})
        else:
            answer(frame, {})
    elif method == "silence":
        pass
    elif method == "exit":
        sys.exit(params)
    else:
        send({"jsonrpc": "2.0", "id": fid, "error": {"code": -32601, "message": "Method not found"}})


def main():
    while True:
        handle(read_frame())


if __name__ == "__main__":
    main()
