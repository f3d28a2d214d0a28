#!/bin/sh
# A stand-in for a vendor's terminal program, for trying local spawn and
# attach without one installed: it greets, answers each line it reads, and
# ends on "bye", or on the "/exit" the daemon types to stop it (as the vendor
# programs do). Start the daemon with DRAV_CLAUDE_PATH pointing here.
# Started in headless mode ("-p"), it answers the daemon's slash-command
# probe, as Claude Code does: one initialize request on its input, the
# command list in a control response. It answers --version and --help as
# Claude Code does, since the daemon asks them at start.
case "${1:-}" in
  --version)
    echo '2.1.0 (Claude Code)'
    exit 0
    ;;
  --help | -h)
    echo 'Usage: claude [options] [command] [prompt]'
    exit 0
    ;;
esac
if [ "${1:-}" = "-p" ]; then
  IFS= read -r request
  case "$request" in
    *'"subtype":"initialize"'*)
      echo '{"type":"system","subtype":"init"}'
      echo '{"type":"control_response","response":{"subtype":"success","request_id":"drav-command-probe",'\
'"response":{"commands":[{"name":"demo-review","description":"Review the demo changes","argumentHint":"[path]"},'\
'{"name":"demo-echo","description":"Echo a line","argumentHint":""}]}}}'
      ;;
  esac
  exit 0
fi
echo "demo agent ready"
while IFS= read -r line; do
  case "$line" in
    bye)
      echo "demo agent done"
      exit 0
      ;;
    */exit*) exit 0 ;;
  esac
  echo "demo agent heard: $line"
done
