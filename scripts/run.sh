#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}"
if [[ -x build/src/lib/quorlin && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec build/src/lib/quorlin "$@"
fi
if [[ -x build/src/lib/quorlin ]]; then
  echo "No display is available (neither DISPLAY nor WAYLAND_DISPLAY is set): starting the headless application instead." >&2
fi
if [[ -x build/src/lib/quorlin-headless ]]; then
  DATA=${QUORLIN_DATA_ROOT:-$HOME/.local/share/quorlin-headless}
  mkdir -p "$DATA"
  echo "Starting the headless application (data under $DATA); one JSON request per line on standard input." >&2
  exec build/src/lib/quorlin-headless --data-root "$DATA" "$@"
else
  echo "The build made neither build/src/lib/quorlin nor build/src/lib/quorlin-headless." >&2
  exit 1
fi
