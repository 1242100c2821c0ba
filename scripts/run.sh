#!/usr/bin/env bash
# Installs what is missing, builds the application (the quorlin and
# quorlin-headless programs and what they need; not the tests and
# benchmarks, which scripts/test.sh builds), and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Compiled through ccache where it is installed: a second build of the same
# sources is mostly taken from its cache.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 "${launcher[@]}" >/dev/null
# Each target with its launcher and its program (libexec/quorlin/).
cmake --build build -j "${JOBS:-$(nproc)}" --target quorlin quorlin-headless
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
