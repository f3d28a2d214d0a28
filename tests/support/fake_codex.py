#!/usr/bin/env python3
"""A stand-in `codex` for the daemon tests and the demo.

Everything it is told and sees goes to files in $FAKE_CODEX_DIR:
  version          the text `codex --version` prints (default "codex-cli 0.146.0")
  exec.argv        a headless `codex exec` run's argument vector; the run
                   answers "Answer: <its prompt>" with a token usage
  mcp.json         what `codex mcp list --json` prints (default "[]");
                   mcp.exit, when present, is its exit status
  app-server.json  when present, `codex app-server ...` replays it through
                   fake_codex_app_server.py, logging to "app-server.log", its
                   argument vector to "app-server.argv", its DRAV_*
                   variables to "app-server.env" and its pid to
                   "app-server.pid"
  probe.json       what a `codex app-server` started without
                   DRAV_HOSTED_APPSERVER (the daemon's model-catalog probe)
                   replays instead, logging to "probe.log" (default: one
                   visible model, "gpt-fake"); each such start appends its
                   CODEX_HOME (null when unset) as one JSON line to
                   "probe.env"
  <agent>.argv     the interactive program's argument vector (JSON), with
  <agent>.env      the DRAV_* variables it was started with (JSON)
The interactive program then writes a rollout the way Codex does, under
$CODEX_HOME/sessions/YYYY/MM/DD/rollout-<local time>-<uuid>.jsonl, with the
working directory of its --cd and the prompt after "--" as the first turn,
and logs what it reads from its terminal to "<agent>.stdin" until "/exit"
or the end of its input; each prompt submitted there (text, then a carriage
return) adds its turn to the rollout.
"""
import datetime, json, os, sys, time, tty, uuid

root = os.environ.get("FAKE_CODEX_DIR", ".")
args = sys.argv[1:]


def read(name, default):
    try:
        with open(os.path.join(root, name)) as f:
            return f.read()
    except OSError:
        return default


def write(name, text):
    # Two probes may start at once (the default catalog's and an account's):
    # each writes its own temporary file, so neither renames the other's away.
    path = os.path.join(root, name)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


if args[:1] == ["--version"]:
    print(read("version", "codex-cli 0.146.0").strip())
    sys.exit(0)
if args[:3] == ["mcp", "list", "--json"]:
    sys.stdout.write(read("mcp.json", "[]"))
    sys.exit(int(read("mcp.exit", "0").strip() or "0"))
if args[:1] == ["exec"]:
    # A headless run: the prompt on standard input, the answer as the last
    # message and in the JSON events, with its token usage.
    prompt = sys.stdin.read()
    write("exec.argv", json.dumps(args))
    answer = "Answer: " + prompt.strip()
    with open(args[args.index("--output-last-message") + 1], "w") as f:
        f.write(answer)
    print(json.dumps({"type": "item.completed", "item": {"type": "agent_message", "text": answer}}))
    print(json.dumps({"type": "turn.completed",
                      "usage": {"input_tokens": 12, "cached_input_tokens": 2, "output_tokens": 5}}))
    sys.exit(0)
if args[:1] == ["app-server"] and not os.environ.get("DRAV_HOSTED_APPSERVER"):
    with open(os.path.join(root, "probe.env"), "a") as f:
        f.write(json.dumps({"CODEX_HOME": os.environ.get("CODEX_HOME")}) + "\n")
    scenario = os.path.join(root, "probe.json")
    if not os.path.exists(scenario):
        scenario = os.path.join(root, "probe-default.json")
        write("probe-default.json", json.dumps([
            {"reply": {"result": {}}},
            {"reply": {"result": {"data": [{"model": "gpt-fake", "displayName": "GPT Fake"}],
                                  "nextCursor": None}}}]))
    here = os.path.dirname(os.path.abspath(__file__))
    os.execv(sys.executable, [sys.executable, os.path.join(here, "fake_codex_app_server.py"), scenario,
                              os.path.join(root, "probe.log")])
if args[:1] == ["app-server"]:
    write("app-server.argv", json.dumps(args))
    write("app-server.env", json.dumps({k: v for k, v in os.environ.items() if k.startswith("DRAV_")}))
    write("app-server.pid", str(os.getpid()))
    scenario = os.path.join(root, "app-server.json")
    here = os.path.dirname(os.path.abspath(__file__))
    os.execv(sys.executable, [sys.executable, os.path.join(here, "fake_codex_app_server.py"), scenario,
                              os.path.join(root, "app-server.log")])

agent = os.environ.get("DRAV_AGENT_ID", "")
write(agent + ".argv", json.dumps(args))
write(agent + ".env", json.dumps({k: v for k, v in os.environ.items() if k.startswith("DRAV_")}))
cwd = args[args.index("--cd") + 1] if "--cd" in args else os.getcwd()
prompt = args[args.index("--") + 1] if "--" in args else ""

home = os.environ.get("CODEX_HOME") or os.path.join(os.environ.get("HOME", "."), ".codex")
now = datetime.datetime.now()
session = str(uuid.uuid4())
day = os.path.join(home, "sessions", now.strftime("%Y"), now.strftime("%m"), now.strftime("%d"))
os.makedirs(day, exist_ok=True)
rollout = os.path.join(day, "rollout-" + now.strftime("%Y-%m-%dT%H-%M-%S") + "-" + session + ".jsonl")
stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def line(kind, payload):
    with open(rollout, "a") as f:
        f.write(json.dumps({"timestamp": stamp, "type": kind, "payload": payload}) + "\n")


line("session_meta", {"id": session, "timestamp": stamp, "cwd": cwd, "originator": "codex_cli_rs",
                      "cli_version": "0.146.0", "source": "cli", "model_provider": "openai"})
line("turn_context", {"cwd": cwd, "approval_policy": "on-request", "sandbox_policy": {"mode": "workspace-write"},
                      "model": "gpt-5-codex", "effort": "medium", "summary": "auto"})
if prompt:
    line("response_item", {"type": "message", "role": "user", "content": [{"type": "input_text", "text": prompt}]})
    line("event_msg", {"type": "user_message", "message": prompt, "kind": "plain"})
    line("response_item", {"type": "message", "role": "assistant",
                           "content": [{"type": "output_text", "text": "Done: " + prompt}]})
write(agent + ".rollout", rollout)

if os.isatty(0):
    tty.setraw(0)
os.write(1, b"codex> ")
log = open(os.path.join(root, agent + ".stdin"), "ab", buffering=0)
seen = b""
typed = b""
while b"/exit" not in seen:
    data = os.read(0, 4096)
    if not data:
        break
    log.write(data)
    seen += data
    # A submitted prompt (text, then Enter) starts a turn, which the rollout shows.
    typed += data
    while b"\r" in typed:
        submitted, typed = typed.split(b"\r", 1)
        text = submitted.replace(b"\x1b[200~", b"").replace(b"\x1b[201~", b"").decode("utf-8", "replace").strip()
        if text and text != "/exit":
            line("event_msg", {"type": "user_message", "message": text, "kind": "plain"})
