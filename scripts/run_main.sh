#!/usr/bin/env bash
# Sets up (packages, build) and runs the main example in Python: encrypt a numpy
# vector, compute on it, decrypt, and print the error against numpy and the time
# of each step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 examples/main.py
