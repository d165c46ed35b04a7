#!/usr/bin/env bash
# shellcheck disable=SC2317  # functions reached through traps look unreachable to shellcheck
# Runs CMD with every test service up and returns CMD's exit status:
#   - the servers of services.sh, in a temporary SVC_DIR, with their PELMAR_* variables exported;
#   - a D-Bus session bus with an unlocked gnome-keyring (PELMAR_SECRET_SERVICE=1);
#   - an Xvfb display in DISPLAY for window tests. A DISPLAY without a session bus can hang
#     libsecret (D-Bus autolaunch shows an unlock prompt nobody answers); inside this session
#     the bus exists and the keyring is unlocked, so that cannot happen.
# XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and TMPDIR point into the
# temporary folder, so tests never touch the real keyring or settings. Everything is stopped on
# exit, also on SIGINT/SIGTERM.
# Several runs may go on at once on one machine: each has its own temporary folder, server ports
# (see services.sh), D-Bus session, keyring and X display, and its tests' temporary files.
#
# usage (as root):  tests/services/run_with_services.sh CMD ARGS...
# dbus-daemon may print "Failed to set fd limit ... Operation not permitted"; it is harmless.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
HERE=$(dirname "$SELF")
readonly SELF HERE
readonly KEYRING_PASSWORD=pelmar-test-keyring

log() { echo "run_with_services: $*" >&2; }

wait_until() { # wait_until SECONDS COMMAND...
  local tries=$(($1 * 10))
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { log "timed out waiting for: $*"; return 1; }
    sleep 0.1
  done
}

process_gone() { # a zombie counts as gone: PID 1 here may reap orphans late
  case "$(ps -o stat= -p "$1" 2>/dev/null)" in
    "" | Z*) return 0 ;;
    *) return 1 ;;
  esac
}

stop_pid() { # stop_pid PID: SIGTERM, then SIGKILL after 10 s
  local pid=$1 tries=100
  kill "$pid" 2>/dev/null || return 0
  until process_gone "$pid"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      kill -KILL "$pid" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
}

# ---- inside dbus-run-session -------------------------------------------------------------

bus_call() { # bus_call METHOD ARGS...: a call to the bus daemon itself
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    "org.freedesktop.DBus.$1" "${@:2}"
}

secrets_name_owned() { bus_call NameHasOwner string:org.freedesktop.secrets | grep -q true; }

bus_peer_pids() {
  local name
  for name in $(bus_call ListNames | tr -d '[]' | tr ' ' '\n' | grep '^:' || true); do
    bus_call GetConnectionUnixProcessID "string:$name" 2>/dev/null | awk '{print $2}'
  done | sort -u
}

start_keyring() {
  printf %s "$KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  wait_until 10 secrets_name_owned
  bus_call GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}' \
    >"$PELMAR_SESSION_DIR/keyring.pid"
}

# Whatever is still connected to the bus (the keyring, services the tests activated) would
# outlive the session by seconds; stop it now so nothing is left when the script returns.
stop_bus_peers() {
  local pid
  for pid in $(bus_peer_pids); do
    [ "$pid" = "$$" ] || stop_pid "$pid"
  done
}

run_in_session() {
  start_keyring
  local status=0
  "$@" || status=$?
  stop_bus_peers
  exit "$status"
}

# ---- outside ----------------------------------------------------------------------------

WORK=""
XVFB_PID=""
SESSION_PID=""

start_xvfb() {
  local display_file=$WORK/xvfb.display
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$display_file" </dev/null >/dev/null 2>"$WORK/xvfb.log" &
  XVFB_PID=$!
  wait_until 10 test -s "$display_file" || { tail -n 20 "$WORK/xvfb.log" >&2; return 1; }
  DISPLAY=":$(head -n 1 "$display_file")"
  export DISPLAY
}

stop_session() {
  [ -n "$SESSION_PID" ] || return 0
  # the session runs in its own process group (setsid): CMD, its children and the bus
  kill -TERM -- "-$SESSION_PID" 2>/dev/null || true
  stop_pid "$SESSION_PID"
  wait "$SESSION_PID" 2>/dev/null || true
  if [ -s "$PELMAR_SESSION_DIR/keyring.pid" ]; then
    stop_pid "$(<"$PELMAR_SESSION_DIR/keyring.pid")"
  fi
}

cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM HUP
  stop_session
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
  fi
  [ -z "$WORK" ] || SVC_DIR=$WORK/svc "$HERE/services.sh" stop
  [ -z "$WORK" ] || rm -rf "$WORK"
  exit "$status"
}

prepare_session_dirs() {
  export PELMAR_SESSION_DIR=$WORK/session
  export XDG_DATA_HOME=$PELMAR_SESSION_DIR/data XDG_CONFIG_HOME=$PELMAR_SESSION_DIR/config
  export XDG_CACHE_HOME=$PELMAR_SESSION_DIR/cache XDG_RUNTIME_DIR=$PELMAR_SESSION_DIR/run
  # Temporary files of this run only: a test's fixed name under /tmp cannot meet another run's.
  export TMPDIR=$WORK/tmp
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  chmod 1777 "$TMPDIR"
}

main() {
  if [ $# -eq 0 ]; then
    echo "usage: $0 CMD ARGS..." >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    log "must run as root: the servers run under their own system accounts"
    exit 2
  fi
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  WORK=$(mktemp -d /tmp/pelmar-test.XXXXXX)
  chmod 755 "$WORK"  # the server accounts must reach $WORK/svc
  SVC_DIR=$WORK/svc "$HERE/services.sh" start
  # shellcheck source=/dev/null
  source "$WORK/svc/env.sh"
  prepare_session_dirs
  start_xvfb
  export PELMAR_SECRET_SERVICE=1
  export NO_AT_BRIDGE=1  # no accessibility bus: it would outlive the session
  # setsid gives the session its own process group so a signal can stop all of it; waiting in
  # the background keeps this shell responsive to signals. Explicit <&0 keeps stdin usable.
  setsid dbus-run-session -- bash "$SELF" __in_session "$@" <&0 &
  SESSION_PID=$!
  local status=0
  wait "$SESSION_PID" || status=$?
  exit "$status"
}

if [ "${1:-}" = __in_session ]; then
  shift
  run_in_session "$@"
else
  main "$@"
fi
