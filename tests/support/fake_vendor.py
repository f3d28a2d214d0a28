#!/usr/bin/env python3
"""A stand-in for the vendor programs (`claude`, `codex`, `pi`, ...) and others (`gh`, `drav`) in tests.

It records how it was started in FAKE_VENDOR_DIR (argv.bin: the arguments,
NUL-separated; env.json: the environment; cwd.txt: the working directory and
its mode in octal; stdin.txt: everything on standard input), but for the
`--version` probe, which it answers as the program does. As `drav`, it
hands `mcp judge ...` over to the judge MCP server's stand-in
(drav_judge_stand_in.mjs, on node from PATH), with no scenario. Otherwise it
acts out FAKE_VENDOR_DIR/scenario.json, whose members are all optional:

  stdout, stderr   texts written to those streams
  stdin            false: standard input is left unread (a program whose
                   caller never closes it); "close": it is closed at once,
                   unread; a number: that many bytes of it are read, then
                   it is closed
  last_message     text written to the path after --output-last-message
  fork_sleep       start `sleep 60` (its pid goes to child.pid) and wait
  leave_sleep      start `sleep 300` holding the output streams (its pid goes
                   to child.pid) and exit without waiting for it
  leave_orphan     start `sleep 300` in a session of its own, its streams on
                   /dev/null (its pid goes to orphan.pid), and exit without
                   waiting for it
  launch_orphan    the same, first thing, in a hosted launch's child (a
                   hosted "app-server", Pi's "--mode rpc" session, Muse's
                   "serve", an `agy` turn), which then goes on as the
                   scenario says
  sleep            seconds to sleep before exiting
  exit             the exit code (0)
  version          what `--version` prints instead of the program's own
                   answer (every program it stands in for but `drav`: its
                   real program's form), which is given before anything is
                   recorded
  version_hold     a path: the first `--version` start writes version_held
                   and answers only once that path exists (a probe the test
                   holds); later ones answer at once
  models           the lines a model listing prints (`opencode models`,
                   `cursor-agent models`), answered, like `--version`,
                   before anything is recorded
  record_home      write home_links.json: each symbolic link in $HOME (and
                   one level below) by its relative path, with its target
  record_run_file  write run_file.json while running: the judge's run file
                   named after "--run" in the --mcp-config argument (its
                   mode in octal and its text), the mode of its directory,
                   that directory's names and the judge's own arguments
                   (argv.bin is the last start's: a version probe of the
                   daemon's may come after the judge)
  mcp_calls        [{"name", "arguments"}, ...]: the calls made, in turn,
                   to the "drav-judge" server of the --mcp-config argument,
                   started from it over stdio by drav_judge_client.mjs (the
                   official MCP client); what it saw goes to mcp_calls.json
  copy_tree        [from, to]: while running (after mcp_calls), the
                   directory `from` copied to `to` with its modes, links
                   kept as links
  app_server       for "app-server": the steps of fake_codex_app_server.py,
                   which then answers on the standard streams and logs every
                   line it reads to app_server.log
  pi_rpc           for "--mode rpc": the scenario of fake_pi_rpc.py, which
                   then answers on the standard streams and logs every line
                   it reads to pi_rpc.log; pi_rpc_start.json holds its
                   arguments, environment and working directory (a model
                   probe, started with --no-session, logs to pi_probe.log)
  muse_host        for "serve" (Muse's host): the same, logging to
                   muse_host.log (after writing `stderr`); its arguments go
                   to serve_argv.json and its pid to serve.pid
  (as `pi`)        `--help` lists the published Pi's options but those in
                   pi_help_omits.json (a list), and a `-p` run given an
                   option outside them is refused as Pi refuses it
  agy_turns        Antigravity's `agy`: `--version` prints agy_version
                   ("1.2.0"), `models` prints agy_models; any other start is
                   a turn, the next entry of the list (the last one again
                   once the list is used up), counted in agy_turns.count.
                   Each turn's start goes to agy_turn_<n>.json (argv, env,
                   cwd, pid, stdin, and the files under $HOME/.gemini with
                   their modes); then it writes the entry's `stderr`, its
                   `stdout` lines, sleeps `stall` seconds and exits with
                   `exit` (0)
"""
import json
import os
import shutil
import subprocess
import sys
import time

directory = os.environ["FAKE_VENDOR_DIR"]
name = os.environ.pop("FAKE_VENDOR_NAME", "")
args = sys.argv[1:]

# The options the published Pi (0.73.1) lists in its help; a one-shot run
# (-p) given any other is refused as that Pi refuses it.
PI_OPTIONS = ["--provider", "--model", "--api-key", "--system-prompt", "--append-system-prompt", "--mode",
              "--print", "-p", "--continue", "-c", "--resume", "-r", "--session", "--fork", "--session-dir",
              "--no-session", "--models", "--no-tools", "-nt", "--no-builtin-tools", "-nbt", "--tools", "-t",
              "--thinking", "--extension", "-e", "--no-extensions", "-ne", "--skill", "--no-skills", "-ns",
              "--prompt-template", "--no-prompt-templates", "-np", "--theme", "--no-themes", "--no-context-files",
              "-nc", "--export", "--list-models", "--verbose", "--offline", "--help", "-h", "--version", "-v"]
if name == "pi" and args == ["--help"]:
    pi_help_file = os.path.join(directory, "pi_help_omits.json")
    omitted = json.load(open(pi_help_file)) if os.path.exists(pi_help_file) else []
    print("Options:")
    for option in PI_OPTIONS:
        if option not in omitted:
            print("  %s" % option)
    sys.exit(0)
# What `--version` prints, as each real program prints it; a scenario's
# "version" (for agy: "agy_version") says another. The daemon asks it at
# start, beside the run a test means: it is answered before anything is
# recorded or acted out, so the records are that run's.
VERSIONS = {"claude": "2.1.0 (Claude Code)", "codex": "codex-cli 0.146.0", "pi": "0.90.0", "agy": "1.2.0",
            "opencode": "1.14.2", "gemini": "0.21.0", "copilot": "0.0.369\nCommit: 5f3b2c1",
            "cursor-agent": "2025.11.25-d5b3271", "kiro-cli": "kiro-cli 1.21.0", "grok": "grok 0.2.3",
            "vibe-acp": "vibe-acp 1.3.1", "vibe": "vibe 1.3.1", "muse": "muse 1.4.7", "bwrap": "bubblewrap 0.8.0",
            "gh": "gh version 2.83.1 (2025-11-13)\nhttps://github.com/cli/cli/releases/tag/v2.83.1"}
# The model listings the daemon runs at start-up, beside the run a test
# means; a scenario's "models" (a list of lines) is what they print.
MODEL_LISTINGS = {"opencode": [["models"], ["models", "--standalone"]], "cursor-agent": [["models"]]}


def scenario_told():
    try:
        with open(os.path.join(directory, "scenario.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def hold_first_version_probe(release):
    try:
        os.close(os.open(os.path.join(directory, "version_hold.taken"), os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        return
    open(os.path.join(directory, "version_held"), "w").close()
    while not os.path.exists(release):
        time.sleep(0.02)


if args == ["--version"] and name in VERSIONS:
    if scenario_told().get("version_hold"):
        hold_first_version_probe(scenario_told()["version_hold"])
    print(scenario_told().get("agy_version" if name == "agy" else "version", VERSIONS[name]))
    sys.exit(0)
if args in MODEL_LISTINGS.get(name, []):
    for line in scenario_told().get("models", []):
        print(line)
    sys.exit(0)
if name == "pi" and "-p" in args:
    for argument in args:
        if argument.startswith("-") and argument not in PI_OPTIONS:
            sys.stderr.write("Error: Unknown option: %s\n" % argument)
            sys.exit(1)
with open(os.path.join(directory, "argv.bin"), "wb") as out:
    out.write(b"\0".join(a.encode() for a in args))
with open(os.path.join(directory, "env.json"), "w") as out:
    json.dump(dict(os.environ), out)
cwd = os.getcwd()
with open(os.path.join(directory, "cwd.txt"), "w") as out:
    out.write("%s %o" % (cwd, os.stat(cwd).st_mode & 0o7777))

here = os.path.dirname(os.path.abspath(__file__))
if args[:2] == ["mcp", "judge"]:
    stand_in = os.path.join(here, "drav_judge_stand_in.mjs")
    os.execvp("node", ["node", stand_in] + args[2:])

with open(os.path.join(directory, "scenario.json")) as f:
    scenario = json.load(f)
if scenario.get("stdin") == "close":
    os.close(0)


def start_sleeper():
    return subprocess.Popen(["sleep", "300"], start_new_session=True, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def leave_orphan():
    with open(os.path.join(directory, "orphan.pid.tmp"), "w") as out:
        out.write(str(start_sleeper().pid))
    os.replace(os.path.join(directory, "orphan.pid.tmp"), os.path.join(directory, "orphan.pid"))


hosted_launch = ((args[:1] == ["app-server"] and os.environ.get("DRAV_HOSTED_APPSERVER")) or
                 (args[:2] == ["--mode", "rpc"] and "--no-session" not in args) or args[:1] == ["serve"] or
                 ("agy_turns" in scenario and args[:1] != ["models"]))
if scenario.get("launch_orphan") and hosted_launch:
    leave_orphan()

if args[:1] == ["app-server"] and "app_server" in scenario:
    steps = os.path.join(directory, "app_server_steps.json")
    with open(steps, "w") as out:
        json.dump(scenario["app_server"], out)
    server = os.path.join(here, "fake_codex_app_server.py")
    os.execv(sys.executable, [sys.executable, server, steps, os.path.join(directory, "app_server.log")])

if args[:2] == ["--mode", "rpc"] and "pi_rpc" in scenario and "--no-session" in args:
    # The daemon's model probe: its own scenario file and log.
    steps = os.path.join(directory, "pi_probe_scenario.%d.json" % os.getpid())
    with open(steps, "w") as out:
        json.dump(scenario["pi_rpc"], out)
    server = os.path.join(here, "fake_pi_rpc.py")
    os.execv(sys.executable, [sys.executable, server, steps, os.path.join(directory, "pi_probe.log")])

if args[:2] == ["--mode", "rpc"] and "pi_rpc" in scenario:
    # A file of this process's own: two starts at once never share one.
    steps = os.path.join(directory, "pi_rpc_scenario.%d.json" % os.getpid())
    with open(steps, "w") as out:
        json.dump(scenario["pi_rpc"], out)
    # How the RPC child was started, apart from the version probes that
    # rewrite argv.bin and env.json.
    start = os.path.join(directory, "pi_rpc_start.json")
    with open(start + ".%d" % os.getpid(), "w") as out:
        json.dump({"argv": args, "env": dict(os.environ), "cwd": cwd}, out)
    os.replace(start + ".%d" % os.getpid(), start)
    server = os.path.join(here, "fake_pi_rpc.py")
    os.execv(sys.executable, [sys.executable, server, steps, os.path.join(directory, "pi_rpc.log")])

if args[:1] == ["serve"] and "muse_host" in scenario:
    with open(os.path.join(directory, "serve_argv.json"), "w") as out:
        json.dump(args, out)
    with open(os.path.join(directory, "serve.pid"), "w") as out:
        out.write(str(os.getpid()))
    if "stderr" in scenario:
        sys.stderr.write(scenario["stderr"])
        sys.stderr.flush()
    steps = os.path.join(directory, "muse_host_steps.json")
    with open(steps, "w") as out:
        json.dump(scenario["muse_host"], out)
    server = os.path.join(here, "fake_codex_app_server.py")
    os.execv(sys.executable, [sys.executable, server, steps, os.path.join(directory, "muse_host.log")])

if "agy_turns" in scenario:
    if args[:1] == ["models"]:
        sys.stdout.write(scenario.get("agy_models", ""))
        sys.exit(0)
    count_file = os.path.join(directory, "agy_turns.count")
    count = int(open(count_file).read()) if os.path.exists(count_file) else 0
    count += 1
    with open(count_file, "w") as out:
        out.write(str(count))
    turns = scenario["agy_turns"]
    turn = turns[min(count, len(turns)) - 1]
    received = sys.stdin.read()
    home = os.environ.get("HOME", "")
    files = {}
    for root, _, names in os.walk(os.path.join(home, ".gemini")):
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, home)] = {"mode": "%o" % (os.stat(path).st_mode & 0o7777),
                                                  "text": open(path).read()}
    record = {"argv": args, "env": dict(os.environ), "cwd": cwd, "pid": os.getpid(), "stdin": received,
              "files": files}
    started = os.path.join(directory, "agy_turn_%d.json" % count)
    with open(started + ".tmp", "w") as out:
        json.dump(record, out)
    os.replace(started + ".tmp", started)
    sys.stderr.write(turn.get("stderr", ""))
    sys.stderr.flush()
    for line in turn.get("stdout", []):
        sys.stdout.write(line + "\n")
    sys.stdout.flush()
    if "stall" in turn:
        time.sleep(turn["stall"])
    sys.exit(turn.get("exit", 0))

if scenario.get("record_home"):
    home = os.environ.get("HOME", "")
    links = {}
    for top in sorted(os.listdir(home)) if os.path.isdir(home) else []:
        entries = [top]
        if os.path.isdir(os.path.join(home, top)) and not os.path.islink(os.path.join(home, top)):
            entries += [os.path.join(top, below) for below in sorted(os.listdir(os.path.join(home, top)))]
        for entry in entries:
            if os.path.islink(os.path.join(home, entry)):
                links[entry] = os.readlink(os.path.join(home, entry))
    with open(os.path.join(directory, "home_links.json"), "w") as out:
        json.dump(links, out)

if scenario.get("record_run_file") and "--mcp-config" in args:
    config = json.loads(args[args.index("--mcp-config") + 1])
    server_args = config["mcpServers"]["drav-judge"]["args"]
    run_file = server_args[server_args.index("--run") + 1]
    run_dir = os.path.dirname(run_file)
    with open(run_file) as f:
        run_text = f.read()
    seen = os.path.join(directory, "run_file.json")
    with open(seen + ".tmp", "w") as out:
        json.dump({"path": run_file, "mode": "%o" % (os.stat(run_file).st_mode & 0o7777), "text": run_text,
                   "dir_mode": "%o" % (os.stat(run_dir).st_mode & 0o7777), "names": sorted(os.listdir(run_dir)),
                   "argv": args}, out)
    os.replace(seen + ".tmp", seen)

if "mcp_calls" in scenario and "--mcp-config" in args:
    client = os.path.join(here, "drav_judge_client.mjs")
    subprocess.run(["node", client, args[args.index("--mcp-config") + 1], json.dumps(scenario["mcp_calls"]),
                    os.path.join(directory, "mcp_calls.json")], check=True, stdin=subprocess.DEVNULL)

if "copy_tree" in scenario:
    shutil.copytree(scenario["copy_tree"][0], scenario["copy_tree"][1], symlinks=True)

stdin = scenario.get("stdin", True)
if stdin is True:
    received = sys.stdin.read()
elif isinstance(stdin, int) and not isinstance(stdin, bool):
    taken = b""
    while len(taken) < stdin:
        chunk = os.read(0, stdin - len(taken))
        if not chunk:
            break
        taken += chunk
    received = taken.decode(errors="replace")
    os.close(0)
else:
    received = ""
with open(os.path.join(directory, "stdin.txt"), "w") as out:
    out.write(received)

if "last_message" in scenario and "--output-last-message" in args:
    with open(args[args.index("--output-last-message") + 1], "w") as out:
        out.write(scenario["last_message"])
sys.stdout.write(scenario.get("stdout", ""))
sys.stderr.write(scenario.get("stderr", ""))
sys.stdout.flush()
sys.stderr.flush()
def note_child(pid):
    """child.pid, whole once it is there: a test reads it as soon as it appears."""
    path = os.path.join(directory, "child.pid")
    with open(path + ".tmp", "w") as out:
        out.write(str(pid))
    os.replace(path + ".tmp", path)


if scenario.get("fork_sleep"):
    child = subprocess.Popen(["sleep", "60"])
    note_child(child.pid)
    child.wait()
if scenario.get("leave_sleep"):
    child = subprocess.Popen(["sleep", "300"])
    note_child(child.pid)
if scenario.get("leave_orphan"):
    leave_orphan()
if "sleep" in scenario:
    time.sleep(scenario["sleep"])
sys.exit(scenario.get("exit", 0))
