#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format
# (.clang-format) makes of it, naming the file and the first differences.
#   scripts/check_format.sh [file ...]     scripts/check_format.sh --fix   formats in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fix=0
if [ "${1:-}" = --fix ]; then fix=1; shift; fi
if (($#)); then
  # Only C++ files: clang-format would rewrite a README or a script as if it were C++.
  files=()
  for f in "$@"; do
    case "$f" in *.h | *.cpp) files+=("$f") ;; esac
  done
  if ((${#files[@]} == 0)); then exit 0; fi
else
  mapfile -t files < <(git ls-files -co --exclude-standard '*.h' '*.cpp' | grep -E '^(src|tests|bench|examples)/')
fi
if ((fix)); then
  clang-format -i "${files[@]}"
  exit 0
fi
# --dry-run -Werror reports each unformatted file with its first differing lines.
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" clang-format --dry-run -Werror --ferror-limit=3 2>&1; then
  echo "Unformatted files: run scripts/check_format.sh --fix"
  exit 1
fi
