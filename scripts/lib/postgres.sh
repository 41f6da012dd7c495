# A throwaway PostgreSQL for the benchmark scripts: Debian's, in a temporary folder, on a
# free loopback port, no Unix socket. Sourced after `set -euo pipefail`; the caller sets
# `work` (a folder of its own, removed at the end) and may set:
#   postgres_sync=0       no fsync and no synchronous commits, as the tests run it
#   postgres_cores=(…)    a command prefix for PostgreSQL, such as (taskset -c 0)
# find_postgres, then start_postgres (sets database_url, postgres_port, postgres_pid);
# stop_postgres ends it, and may be called again.

postgres_sync=1 postgres_cores=() postgres_pid="" pg_bin=""
postgres_script=${0##*/}

# Debian keeps each major version's server binaries out of PATH; the newest is taken.
find_postgres() {
  local dir
  for dir in /usr/lib/postgresql/*/bin; do
    [[ -x $dir/initdb && -x $dir/postgres ]] && pg_bin=$dir
  done
  [[ -n $pg_bin ]] || { echo "$postgres_script: PostgreSQL's initdb and postgres are missing (scripts/setup installs them)" >&2; exit 1; }
  command -v psql >/dev/null || { echo "$postgres_script: psql is missing (scripts/setup installs it)" >&2; exit 1; }
}

postgres_version() { "$pg_bin/postgres" --version | awk '{ print $3 }'; }

# PostgreSQL refuses to run as root: then it runs as the `postgres` user that Debian's
# package creates, in a folder of its own.
as_postgres=()
if ((EUID == 0)); then
  as_postgres=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi

free_port() {
  local port
  for _ in $(seq 50); do
    # Below the ephemeral range (32768 and up), where a port that nothing listens on may
    # still be the local end of some connection, and binding it fails.
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "$postgres_script: no free port found" >&2
  exit 1
}

# Waits until postmaster $1 marks its lock file in data folder $2 ready for connections,
# as pg_ctl checks it: the first line is the pid, the eighth the status. (`return 0`, not
# a bare `return`: in a trap handler, that would answer the status from before the trap.)
wait_until_ready() {
  for _ in $(seq 300); do
    [[ $(sed -n 1p "$2/postmaster.pid" 2>/dev/null) == "$1" && $(sed -n 8p "$2/postmaster.pid") == ready* ]] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# CPU seconds, user and system, that process $1 and its children have used, children that
# have ended included: PostgreSQL serves each connection in a process of its own.
cpu_seconds() {
  local pid
  for pid in "$1" $(pgrep -P "$1"); do
    cat "/proc/$pid/stat" 2>/dev/null || true
  done | awk -v hz="$(getconf CLK_TCK)" '
    # The command name in parentheses may hold spaces; after it come the state (field 3)
    # and, as fields 14 to 17, utime, stime, cutime and cstime.
    { sub(/^.*\) /, ""); ticks += $12 + $13 + $14 + $15 }
    END { printf "%.2f\n", ticks / hz }'
}

# A throwaway cluster: its superuser's password only in a file that initdb reads and
# that is removed at once, the server's account and database made with psql.
start_postgres() {
  local pg=$work/postgres password superuser_password
  mkdir "$pg"
  ((EUID == 0)) && chown postgres: "$pg"
  superuser_password=$(openssl rand -hex 16)
  password=$(openssl rand -hex 16)
  (umask 077; echo "$superuser_password" >"$pg/superuser.password")
  ((EUID == 0)) && chown postgres: "$pg/superuser.password"
  if ! "${as_postgres[@]}" "$pg_bin/initdb" --pgdata="$pg/data" --username=postgres --auth=scram-sha-256 \
    --pwfile="$pg/superuser.password" --encoding=UTF8 --no-locale --no-sync --no-instructions >"$pg/initdb.log" 2>&1; then
    echo "$postgres_script: initdb failed" >&2
    cat "$pg/initdb.log" >&2
    exit 1
  fi
  rm "$pg/superuser.password"
  postgres_port=$(free_port)
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $postgres_port"
    echo "unix_socket_directories = ''"
    if ((!postgres_sync)); then
      echo "fsync = off"
      echo "synchronous_commit = off"
      echo "full_page_writes = off"
    fi
  } >>"$pg/data/postgresql.conf"
  "${postgres_cores[@]}" "${as_postgres[@]}" "$pg_bin/postgres" -D "$pg/data" >"$pg/postgres.log" 2>&1 &
  postgres_pid=$!
  if ! wait_until_ready "$postgres_pid" "$pg/data"; then
    echo "$postgres_script: PostgreSQL did not start" >&2
    cat "$pg/postgres.log" >&2
    exit 1
  fi
  # The passwords go through the environment and standard input, never a command line.
  PGPASSWORD=$superuser_password psql -q -v ON_ERROR_STOP=1 \
    "postgres://postgres@127.0.0.1:$postgres_port/postgres" >/dev/null <<SQL
\\set password '$password'
CREATE ROLE ostrivo LOGIN PASSWORD :'password';
CREATE DATABASE ostrivo OWNER ostrivo;
SQL
  database_url=postgres://ostrivo:$password@127.0.0.1:$postgres_port/ostrivo
}

stop_postgres() {
  if [[ -n $postgres_pid ]]; then
    kill -INT "$postgres_pid" 2>/dev/null || true  # fast shutdown
    wait "$postgres_pid" 2>/dev/null || true
    postgres_pid=""
  fi
}
