#!/usr/bin/env bash
# A throwaway PostgreSQL server in a folder of its own, for the tests and for development.
#
#   .ci/postgres.sh start DIR   # creates the cluster in DIR if needed, starts it, prints its DSN
#   .ci/postgres.sh stop DIR    # stops it; DIR keeps the data until you remove it
#
# The server listens only on a Unix socket inside DIR (no TCP port, so nothing to collide with)
# and trusts local connections of the role `orna`. Run as root, it runs as the user `postgres`
# (or `nobody`), since the server refuses to run as root.
set -euo pipefail
# The server is no part of what a test run instruments: under the sanitizer suite, the runtime
# preloaded into every process would hang the server's own programs.
unset LD_PRELOAD

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
dir=$2

bindir() {
  # Debian keeps the server's programs out of PATH, one folder per major version.
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$found" ]; then echo "$found"; return; fi
  dirname "$(command -v pg_ctl)"
}

server_user() {
  if id postgres >/dev/null 2>&1; then echo postgres; else echo nobody; fi
}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$(server_user)" -- "$@"
  else
    "$@"
  fi
}

start() {
  local bin
  bin=$(bindir)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then
    chown "$(server_user)" "$dir"
  fi
  # Clients of any user reach the socket in DIR; the data stays in DIR/data, private to the server.
  chmod 755 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_server "$bin/initdb" -D "$dir/data" -U orna --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
  fi
  # Already running (started in another shell): its DSN is all that is wanted.
  if ! as_server "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses= -c unix_socket_directories=$dir -c fsync=off" start >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
  fi
  echo "postgresql://orna@/postgres?host=$dir"
}

stop() {
  [ -f "$dir/data/postmaster.pid" ] || return 0
  as_server "$(bindir)/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
