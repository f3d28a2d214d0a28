"""The one rule by which a recording script (scripts/opencode-job,
scripts/record-pi-session, scripts/record-codex-rollouts) rewrites a golden
fixture of the checkout: only when DRAV_UPDATE_GOLDEN asks for it, "1" for
every golden, NAME[,NAME...] for those whose file name without its extension
is a NAME ("run_text"). Otherwise the script checks what it recorded and
leaves the checkout as it was."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def KeepGolden(path, text, script, what):
    """Writes `text` as the golden at `path` when DRAV_UPDATE_GOLDEN asks for it, and says which it did, as
    `script`, with `what` the golden's lines are."""
    refresh = os.environ.get("DRAV_UPDATE_GOLDEN", "")
    stem = os.path.splitext(os.path.basename(path))[0]
    lines = text.count("\n")
    if refresh != "1" and stem not in refresh.split(","):
        print("%s: %d %s checked; %s left as it is (DRAV_UPDATE_GOLDEN)" % (script, lines, what,
                                                                          os.path.relpath(path, ROOT)))
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    print("%s: %d %s to %s" % (script, lines, what, os.path.relpath(path, ROOT)))
