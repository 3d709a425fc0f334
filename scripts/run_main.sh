#!/usr/bin/env bash
# Sets up (packages, build) and runs the main example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
exec /usr/bin/python3 "$root/examples/main.py"
