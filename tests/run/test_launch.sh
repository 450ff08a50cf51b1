#!/usr/bin/env bash
# usage: test_launch.sh LAUNCHER VELMORA EXAMPLES
# Starts velmora through the launcher with no display, three times, and stops it each time from
# another side: SIGTERM to the launcher, to velmora, to the X server. Each time the launcher
# returns, no velmora or X server of that run is left, and the terminal port can be bound again.
set -uo pipefail
launcher=$(realpath "$1") velmora=$(realpath "$2") examples=$(realpath "$3")
work=$(mktemp -d /tmp/velmora-run-test-XXXXXX)
failures=0
pids_left=
trap 'for p in $pids_left; do alive "$p" && kill -KILL "$p"; done; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Nothing listens on the TCP port, nor holds it in any other state.
port_free() { [ -z "$(ss -Htan "sport = :$1")" ]; }
free_port() {
  local port
  while :; do
    port=$(shuf -i 20000-32000 -n 1)
    port_free "$port" && { echo "$port"; return; }
  done
}
alive() {  # neither ended nor waiting to be reaped
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}
# The one child of `parent` whose program is `name`.
child() { ps --ppid "$1" -o pid=,comm= | awk -v n="$2" '$2 == n { print $1 }'; }

run_case() {
  local stop=$1 port folder lpid vpid xpid target line
  port=$(free_port)
  folder="$work/$stop"
  mkdir -p "$folder"
  cp "$examples"/*.txt "$folder"/
  # No database, a relay port of the system's choosing: only the terminal port matters here.
  printf 'AcceptPollMs 0\r\nMode NoSQL\r\nReportDir ./\r\nODBC # none #\r\nTerminalPort %s\r\nComPort 1\r\nRelayPort 0\r\nRelayTo Client\r\nWrite80020 No\r\n' \
    "$port" > "$folder/conf.txt"
  (cd "$folder" && exec env -u DISPLAY -u WAYLAND_DISPLAY VELMORA="$velmora" bash "$launcher" > out.txt 2> err.txt) &
  lpid=$!
  # The launcher's children sit in sessions of their own: found by parent, not by name.
  for _ in $(seq 300); do
    line=$(grep -m1 '^velmora: terminal port' "$folder/out.txt" 2>/dev/null)
    [ -n "$line" ] && break
    alive "$lpid" || break
    sleep 0.05
  done
  xpid=$(child "$lpid" Xvfb)
  vpid=$(child "$lpid" velmora)
  pids_left="$lpid $xpid $vpid"
  if [ -z "$line" ] || [ -z "$xpid" ] || [ -z "$vpid" ]; then
    fail "$stop: velmora did not start (velmora '$vpid', X server '$xpid'): $(cat "$folder/err.txt")"
    kill -KILL $pids_left 2>/dev/null
    return
  fi
  case "$line" in
    "velmora: terminal port $port (TCP), folder $folder, no database, traffic log $folder/log.txt") ;;
    *) fail "$stop: console line: $line" ;;
  esac
  port_free "$port" && fail "$stop: nothing listens on port $port"

  case $stop in
    launcher) target=$lpid ;;
    velmora) target=$vpid ;;
    xserver) target=$xpid ;;
  esac
  kill -TERM "$target"
  for _ in $(seq 200); do alive "$lpid" || break; sleep 0.05; done
  alive "$lpid" && fail "$stop: the launcher is still running 10 s after SIGTERM to the $stop"
  wait "$lpid" 2>/dev/null
  alive "$vpid" && fail "$stop: velmora is still running"
  alive "$xpid" && fail "$stop: the X server is still running"
  port_free "$port" || fail "$stop: port $port is still taken"
  pids_left=
}

run_case launcher
run_case velmora
run_case xserver
[ "$failures" = 0 ] && echo "all stopped together"
exit $((failures > 0))
