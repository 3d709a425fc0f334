#!/usr/bin/env bash
# Sets up (packages, build) and runs the main example: encrypt data, compute
# on it, decrypt, and print the error against the plain computation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
exec "$root/build/examples/example_main_ckks"
