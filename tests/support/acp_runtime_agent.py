#!/usr/bin/env python3
"""An ACP agent for the tests of the hosted ACP runtime.

It answers the handshake (initialize, session/new, session/load) as its
options say, and acts out each prompt's text as a script:

  say:<a>|<b>|...  streams each part as an agent_message_chunk, then ends
  think:<a>        one agent_thought_chunk, then the text "done"
  tool             a pending tool call carrying only cwd, its update with the
                   full input and a result, then ends
  ask              asks a permission and ends the turn with nothing said
  fail:<message>   answers the prompt with a JSON-RPC error
  crash            exits (code 3) without answering
  block:<path>     answers only once the file <path> exists
  warn:<text>      writes <text> to standard error and never answers
  quiet            ends the turn with nothing said
  spawn:<path>     starts a grandchild that writes its pid to <path>, then ends
  flood:<mb>       streams <mb> MB of text as agent_message_chunks of 2 KB
                   each (one message), then ends
  flood-line:<mb>  sends <mb> MB of text as one agent_message_chunk (one
                   line), then ends
  grok-ask:<q>|<a>|<b>  asks the Grok CLI's ask-user question <q> with the
                   options <a>, <b>, ..., then ends
  grok-usage:<in>/<out>/<cache write>/<total>  reports the Grok CLI's
                   "turn_completed" usage of the model "grok-4", then ends
  grok-use-tool:<tool>  asks permission for Grok's "use_tool" call of <tool>
                   of the first MCP server session/new gave, then ends

Options:
  --log <path>        appends every line received, one per line
  --init <mode>       ok | silent | v2 | malformed | exit
  --no-load-session   does not advertise loadSession
  --session-id <id>   the id session/new answers ("" for an empty one)
  --new <mode>        ok | silent | error
  --load <mode>       ok | refuse | silent | ask (asks three requests first)
  --current-model <m> the models.currentModelId of session results
  --start-record <path>  writes {"argv": [...], "env": {...}} at start: the
                      arguments after "--" and the whole environment
  --kiro-mcp-report <names>  after session/new, reports each MCP server it
                      gave and then each of the comma-separated <names> as
                      initialized, as kiro-cli does
"""

import json
import os
import subprocess
import sys
import time

args = sys.argv[1:]
VENDOR_ARGS = []
if "--" in args:
    VENDOR_ARGS = args[args.index("--") + 1:]
    args = args[:args.index("--")]


def option(name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


LOG = option("--log")
INIT = option("--init", "ok")
LOAD_SESSION = "--no-load-session" not in args
SESSION_ID = option("--session-id", "sess-1")
NEW = option("--new", "ok")
LOAD = option("--load", "ok")
CURRENT_MODEL = option("--current-model")
START_RECORD = option("--start-record")
KIRO_MCP_REPORT = option("--kiro-mcp-report")
SESSION_SERVERS = []

if START_RECORD:
    # Whole or not at all: a test reads it as soon as it exists.
    with open(START_RECORD + ".tmp", "w") as f:
        json.dump({"argv": VENDOR_ARGS, "env": dict(os.environ)}, f)
    os.replace(START_RECORD + ".tmp", START_RECORD)

out = sys.stdout.buffer
next_id = 1000


def send(obj):
    out.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")
    out.flush()


def read_frame():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    text = line.decode().rstrip("\n")
    if LOG:
        with open(LOG, "a") as f:
            f.write(text + "\n")
    return json.loads(text)


def answer(frame, result):
    send({"jsonrpc": "2.0", "id": frame["id"], "result": result})


def error(frame, message):
    send({"jsonrpc": "2.0", "id": frame["id"], "error": {"code": -32000, "message": message}})


def update(session, body):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session, "update": body}})


def session_result(session_id):
    result = {}
    if session_id is not None:
        result["sessionId"] = session_id
    if CURRENT_MODEL:
        result["models"] = {
            "currentModelId": CURRENT_MODEL,
            "availableModels": [{"modelId": CURRENT_MODEL, "name": CURRENT_MODEL}],
        }
    return result


def request(method, params):
    global next_id
    next_id += 1
    send({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params})
    # Our answer comes back before anything else we read.
    while True:
        frame = read_frame()
        if frame.get("id") == next_id and "method" not in frame:
            return frame
        pending.append(frame)


def ask_permission(session, tool_call=None):
    return request("session/request_permission", {
        "sessionId": session,
        "toolCall": tool_call or {"toolCallId": "perm-1", "title": "rm -rf build", "kind": "execute"},
        "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                    {"optionId": "deny", "name": "Deny", "kind": "reject_once"}],
    })


pending = []


def act(frame, text, session):
    if text.startswith("say:"):
        for part in text[4:].split("|"):
            update(session, {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": part}})
        answer(frame, {"stopReason": "end_turn"})
    elif text.startswith("think:"):
        update(session, {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": text[6:]}})
        update(session, {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "done"}})
        answer(frame, {"stopReason": "end_turn"})
    elif text == "tool":
        update(session, {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Run", "kind": "execute",
                         "status": "pending", "rawInput": {"cwd": "/w"}})
        update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed",
                         "rawInput": {"cwd": "/w", "command": "ls"},
                         "content": [{"type": "content", "content": {"type": "text", "text": "a.txt"}}]})
        answer(frame, {"stopReason": "end_turn"})
    elif text == "ask":
        ask_permission(session)
        answer(frame, {"stopReason": "end_turn"})
    elif text.startswith("grok-ask:"):
        question, *labels = text[len("grok-ask:"):].split("|")
        request("_x.ai/ask_user_question", {
            "sessionId": session,
            "questions": [{"question": question, "options": [{"label": label} for label in labels]}],
        })
        answer(frame, {"stopReason": "end_turn"})
    elif text.startswith("grok-usage:"):
        counts = [int(n) for n in text[len("grok-usage:"):].split("/")]
        usage = dict(zip(("inputTokens", "outputTokens", "cacheCreationTokens", "totalTokens"), counts))
        send({"jsonrpc": "2.0", "method": "_x.ai/session/update",
              "params": {"sessionId": session,
                         "update": {"sessionUpdate": "turn_completed",
                                    "usage": {"modelUsage": {"grok-4": usage}}}}})
        answer(frame, {"stopReason": "end_turn"})
    elif text.startswith("grok-use-tool:"):
        tool = SESSION_SERVERS[0] + "__" + text[len("grok-use-tool:"):]
        ask_permission(session, {"toolCallId": "use-1", "title": tool, "kind": "other",
                                 "rawInput": {"variant": "UseTool", "tool_name": tool},
                                 "_meta": {"x.ai/tool": {"name": "use_tool"}}})
        answer(frame, {"stopReason": "end_turn"})
    elif text.startswith("fail:"):
        error(frame, text[5:])
    elif text == "crash":
        sys.exit(3)
    elif text.startswith("block:"):
        path = text[6:]
        while not os.path.exists(path):
            time.sleep(0.01)
        answer(frame, {"stopReason": "end_turn"})
    elif text.startswith("warn:"):
        sys.stderr.write(text[5:] + "\n")
        sys.stderr.flush()
        while True:
            time.sleep(1)
    elif text.startswith("flood:") or text.startswith("flood-line:"):
        total = int(float(text.split(":", 1)[1]) * 1000 * 1000)
        chunk = ("0123456789abcdef" * 128)[:2000]
        if text.startswith("flood-line:"):
            chunk *= total // len(chunk)
        head = json.dumps({"jsonrpc": "2.0", "method": "session/update",
                           "params": {"sessionId": session,
                                      "update": {"sessionUpdate": "agent_message_chunk",
                                                 "content": {"type": "text", "text": chunk}}}},
                          separators=(",", ":")).encode() + b"\n"
        for _ in range(total // len(chunk)):
            out.write(head)
        out.flush()
        answer(frame, {"stopReason": "end_turn"})
    elif text.startswith("spawn:"):
        path = text[6:]
        subprocess.Popen([sys.executable, "-c",
                          "import os,sys,time\nopen(sys.argv[1],'w').write(str(os.getpid()))\ntime.sleep(600)", path])
        answer(frame, {"stopReason": "end_turn"})
    else:
        answer(frame, {"stopReason": "end_turn"})


def handle(frame):
    method = frame.get("method")
    params = frame.get("params") or {}
    if "id" not in frame:
        return
    if method == "initialize":
        if INIT == "silent":
            return
        if INIT == "exit":
            sys.exit(4)
        if INIT == "malformed":
            answer(frame, {"agentCapabilities": {}})
            return
        answer(frame, {"protocolVersion": 2 if INIT == "v2" else 1,
                       "agentCapabilities": {"loadSession": LOAD_SESSION}})
    elif method == "session/new":
        if NEW == "silent":
            return
        if NEW == "error":
            error(frame, "not signed in")
            return
        SESSION_SERVERS[:] = [server.get("name") for server in params.get("mcpServers") or []]
        answer(frame, session_result(SESSION_ID))
        if KIRO_MCP_REPORT is not None:
            for name in SESSION_SERVERS + [n for n in KIRO_MCP_REPORT.split(",") if n]:
                send({"jsonrpc": "2.0", "method": "_kiro.dev/mcp/server_initialized",
                      "params": {"sessionId": SESSION_ID, "serverName": name}})
    elif method == "session/load":
        if LOAD == "silent":
            return
        if LOAD == "refuse":
            error(frame, "no such session")
            return
        if LOAD == "ask":
            # Requests that reach the runtime while it reconnects; our
            # answers land in the log.
            global next_id
            for method, body in (("session/request_permission",
                                  {"sessionId": params.get("sessionId"), "toolCall": {"toolCallId": "p"},
                                   "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}),
                                 ("elicitation/create", {"message": "Pick", "requestedSchema": {"type": "object"}}),
                                 ("fs/read_text_file", {"path": "/etc/hostname"})):
                next_id += 1
                send({"jsonrpc": "2.0", "id": next_id, "method": method, "params": body})
                while True:
                    reply = read_frame()
                    if reply.get("id") == next_id and "method" not in reply:
                        break
                    pending.append(reply)
        session = params.get("sessionId")
        # The history replay that a reload brings.
        update(session, {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "old"}})
        update(session, {"sessionUpdate": "available_commands_update",
                         "availableCommands": [{"name": "review", "description": "Review"}]})
        answer(frame, session_result(None))
    elif method == "session/prompt":
        blocks = params.get("prompt") or [{}]
        act(frame, blocks[0].get("text", ""), params.get("sessionId"))
    else:
        send({"jsonrpc": "2.0", "id": frame["id"], "error": {"code": -32601, "message": "Method not found"}})


def main():
    while True:
        while pending:
            handle(pending.pop(0))
        handle(read_frame())


if __name__ == "__main__":
    main()
