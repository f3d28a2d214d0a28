#!/bin/sh
# A stand-in for a vendor's terminal program, for trying local spawn and
# attach without one installed: it greets, answers each line it reads, and
# ends on "bye". Start the daemon with DRAV_CLAUDE_PATH pointing here.
echo "demo agent ready"
while IFS= read -r line; do
  if [ "$line" = "bye" ]; then
    echo "demo agent done"
    exit 0
  fi
  echo "demo agent heard: $line"
done
