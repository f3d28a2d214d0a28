# A stand-in `claude` whose hooks report to the daemon the way Claude Code's
# do: it takes its terminal over with bracketed paste on, posts the
# session-start hook to $DRAV_DAEMON_URL, then logs what it reads. A pasted
# prompt "ask <command>" (or "codex ask <command>", posted as Codex's hook
# does) makes it ask permission to run the command (with the
# session so far from "transcript.template", when there is one). Everything
# it sees goes to "<agent><name>" files in $HOOKED_CLAUDE_DIR: ".url",
# ".cwd", ".session" (the session it runs), ".session-start" (the hook's
# status), ".stdin", ".permission",
# ".submits" (the prompt-submit hook's status, a line per submitted paste).
# With $HOOKED_CLAUDE_THINKS set, a line typed before any paste is a turn:
# the program echoes it, its prompt-submit hook reports the turn's start, it
# thinks that many seconds printing nothing, answers "answer: <line>" and
# its stop hook reports the turn's end.
import json, os, sys, time, tty, urllib.error, urllib.request
if sys.argv[1:2] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)
root, agent = os.environ["HOOKED_CLAUDE_DIR"], os.environ.get("DRAV_AGENT_ID", "")
args = sys.argv[1:]
session = args[args.index("--session-id") + 1] if "--session-id" in args else "0f8fad5b-d9cb-469f-a165-70867728950e"
def write(name, text):
    with open(os.path.join(root, agent + name + ".tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(root, agent + name + ".tmp"), os.path.join(root, agent + name))
url = os.environ.get("DRAV_DAEMON_URL", "")
write(".url", url)
write(".cwd", os.getcwd())
write(".session", session)
tty.setraw(0)
os.write(1, b"\x1b[?2004h> ")
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
body = json.dumps({"session_id": session, "agent_id": agent, "cwd": os.getcwd()}).encode()
request = urllib.request.Request(url + "/claude/session-start", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
try:
    status = opener.open(request, timeout=30).status
except urllib.error.HTTPError as e:
    status = e.code
write(".session-start", str(status))
def post(path, call, timeout):
    request = urllib.request.Request(url + path, data=json.dumps(call).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with opener.open(request, timeout=timeout) as answer:
            return "%d %s" % (answer.status, answer.read().decode())
    except urllib.error.HTTPError as e:
        return str(e.code)
log = open(os.path.join(root, agent + ".stdin"), "ab", buffering=0)
seen, asked, submitted, submits = b"", False, 0, ""
thinks, typed = os.environ.get("HOOKED_CLAUDE_THINKS"), b""
def wait_report(waiting):
    return post("/claude/input-wait", {"session_id": session, "agent_id": agent, "cwd": os.getcwd(),
                                       "waiting": waiting}, 30)
while b"/exit" not in seen:
    data = os.read(0, 4096)
    if not data:
        break
    log.write(data)
    seen += data
    # An Enter after the first paste submits: Claude Code's prompt-submit
    # hook tells the daemon its turn began (the program works, it waits for
    # no input), once per Enter.
    pasted = seen.find(b"\x1b[201~")
    enters = seen.count(b"\r", pasted) if pasted >= 0 else 0
    if enters > submitted:
        submitted = enters
        submits += wait_report(False) + "\n"
        write(".submits", submits)
    typed += data
    if thinks and pasted < 0 and b"\r" in typed:
        line, typed = typed.split(b"\r", 1)
        os.write(1, line + b"\r\n")
        wait_report(False)
        time.sleep(float(thinks))
        os.write(1, b"answer: " + line + b"\r\n> ")
        wait_report(True)
    # The pasted prompt "ask <command>": Claude Code asks to run it; with
    # "codex ask <command>" the call comes the way Codex's hook posts it.
    vendor, start = "claude", seen.find(b"\x1b[200~ask ")
    if start < 0 and seen.find(b"\x1b[200~codex ask ") >= 0:
        vendor, start = "codex", seen.find(b"\x1b[200~codex ask ") + 6
    end = seen.find(b"\x1b[201~")
    if not asked and 0 <= start < end:
        asked = True
        call = {"session_id": session, "agent_id": agent, "cwd": os.getcwd(), "tool_name": "Bash",
                "tool_input": {"command": seen[start + 10:end].decode()}, "tool_use_id": "toolu_" + agent}
        template = os.path.join(root, "transcript.template")
        if os.path.exists(template):
            # The session so far, as Claude Code keeps it.
            with open(template) as f:
                text = f.read().replace("@CWD@", os.getcwd()).replace("@SESSION@", session)
            call["transcript_path"] = os.path.join(root, agent + ".jsonl")
            with open(call["transcript_path"], "w") as f:
                f.write(text)
        write(".permission", post("/" + vendor + "/permission-request", call, 300))
