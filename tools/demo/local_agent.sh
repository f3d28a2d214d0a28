#!/bin/sh
# A stand-in for a vendor's terminal program, for trying local spawn and
# attach without one installed: it greets, answers each line it reads, and
# ends on "bye", or on the "/exit" the daemon types to stop it (as the vendor
# programs do). Start the daemon with DRAV_CLAUDE_PATH pointing here.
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
