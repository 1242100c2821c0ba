#!/usr/bin/env bash
# Runs a command inside a throwaway desktop session: a virtual X display, a
# private D-Bus session bus and an unlocked keyring daemon. The real platform
# backends (window system, Secret Service, notifications) run against these.
# Usage: scripts/desktop-session.sh COMMAND [ARGS...]
set -euo pipefail

export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
HOME=$(mktemp -d); export HOME
XDG_RUNTIME_DIR=$(mktemp -d); export XDG_RUNTIME_DIR
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$HOME" "$XDG_RUNTIME_DIR"' EXIT

inner='
  if command -v gnome-keyring-daemon >/dev/null; then
    printf %s "throwaway-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  fi
  exec "$@"'

if command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c "$inner" desktop-session "$@"
elif command -v dbus-run-session >/dev/null; then
  dbus-run-session -- bash -c "$inner" desktop-session "$@"
else
  "$@"
fi
