#!/usr/bin/env bash
# The local demo (scripts/demo.sh): installs what is missing, builds, and runs
# rowferry against a private broker, database and platform simulator, showing
# the rows it writes. Ctrl-C stops it and everything it started.
set -euo pipefail
exec bash "$(dirname "$0")/demo.sh"
