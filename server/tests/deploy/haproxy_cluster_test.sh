#!/usr/bin/env bash
# deploy/haproxy-cluster.cfg, run by Debian's HAProxy in front of three real nodes that
# share a real PostgreSQL, on ports of the test's own: connections are spread round-robin
# over the nodes; a WebSocket passes through it, and a node that is taken out of
# rotation (its /ready answers 503 while the database is away) keeps the connections
# it holds; the nodes come back once the database does, and their Close 1001 at shutdown
# reaches the agent through the proxy.
#   haproxy_cluster_test.sh SERVER_BINARY DEMO_AGENT_BINARY
set -euo pipefail
server_bin=$(realpath "$1")
agent_bin=$(realpath "$2")
repo=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
chmod 0755 "$work"  # PostgreSQL's user reaches its folder inside
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  stop_postgres
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=scripts/lib/postgres.sh disable=SC2034,SC2154
source "$repo/scripts/lib/postgres.sh"
postgres_sync=0
find_postgres
start_postgres

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  tail -n 5 "$work"/*.log >&2
  exit 1
}

# HAProxy's view of node $1 (UP, DOWN, ...), from its statistics as CSV.
node_state() { curl -s "http://127.0.0.1:$stats_port/;csv" | awk -F, -v node="node-$1" '$1 == "nodes" && $2 == node { print $18 }'; }
# Waits up to 15 s until every node is in state $1 (the checks run every 2 s, two in a row count).
all_nodes_become() {
  for _ in $(seq 150); do
    [[ $(node_state 1) == "$1" && $(node_state 2) == "$1" && $(node_state 3) == "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}
# The count of `GET /health` answered 200 by node $1, from its metrics (the series
# appears with the first such request).
health_requests() {
  local count
  count=$(curl -s "http://127.0.0.1:${node_ports[$1]}/metrics" |
    sed -n 's/^ostrivo_http_requests_total{method="GET",route="\/health",status="200"} \([0-9]*\)$/\1/p')
  echo "${count:-0}"
}
# Node $1's open agent connections, from its metrics.
agents_on() {
  curl -s "http://127.0.0.1:${node_ports[$1]}/metrics" |
    sed -n 's/^ostrivo_websocket_connections{endpoint="agent"} \([0-9]*\)$/\1/p'
}
total_agents() { echo $(($(agents_on 1) + $(agents_on 2) + $(agents_on 3))); }

# The configuration as deployed, on the test's ports instead of 3002, 3010 and 3011-3013.
front_port=$(free_port)
stats_port=$(free_port)
declare -A node_ports=([1]=$(free_port) [2]=$(free_port) [3]=$(free_port))
sed -e "s/bind 0\.0\.0\.0:3002\$/bind 127.0.0.1:$front_port/" \
  -e "s/bind 127\.0\.0\.1:3010\$/bind 127.0.0.1:$stats_port/" \
  -e "s/127\.0\.0\.1:3011\$/127.0.0.1:${node_ports[1]}/" \
  -e "s/127\.0\.0\.1:3012\$/127.0.0.1:${node_ports[2]}/" \
  -e "s/127\.0\.0\.1:3013\$/127.0.0.1:${node_ports[3]}/" \
  "$repo/deploy/haproxy-cluster.cfg" >"$work/haproxy.cfg"
# Only root can change to HAProxy's own user: anyone else runs it as themselves.
((EUID == 0)) || sed -i -e '/^ *user haproxy$/d' -e '/^ *group haproxy$/d' "$work/haproxy.cfg"
for port in "$front_port" "$stats_port" "${node_ports[@]}"; do
  grep -q "127.0.0.1:$port\$" "$work/haproxy.cfg" || { echo "the configuration's addresses have changed" >&2; exit 1; }
done
check "the configuration is valid" haproxy -c -q -f "$work/haproxy.cfg"

secret=$(openssl rand -hex 32)
for n in 1 2 3; do
  (
    cd "$work"
    export LISTEN_ADDR=127.0.0.1:${node_ports[$n]} CLUSTER_NODE_NAME=node-$n \
      CLUSTER_NODE_URL=http://127.0.0.1:${node_ports[$n]} CLUSTER_SECRET=$secret \
      DATABASE_URL=$database_url NO_COLOR=1
    exec "$server_bin"
  ) >"$work/node-$n.log" 2>&1 &
  pids+=($!)
  node_pids[n]=$!
done
for n in 1 2 3; do wait_for_port "${node_ports[$n]}"; done

haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_for_port "$front_port"
check "HAProxy finds every node ready" all_nodes_become UP

# Round-robin: nine requests, three to each node.
before=("$(health_requests 1)" "$(health_requests 2)" "$(health_requests 3)")
for _ in $(seq 9); do curl -s -o /dev/null "http://127.0.0.1:$front_port/health"; done
spread() {
  for n in 1 2 3; do (($(health_requests "$n") - ${before[n - 1]} == 3)) || return 1; done
}
check "nine requests are spread three to each node" spread

# A persistent demo agent through the proxy.
"$agent_bin" --url "ws://127.0.0.1:$front_port" --agent-id haproxy-test --name "HAProxy test" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
one_agent() {
  for _ in $(seq 100); do
    (($(total_agents) == 1)) && return 0
    sleep 0.1
  done
  return 1
}
check "the agent's WebSocket reaches a node through the proxy" one_agent

# The database goes away: every node answers /ready with 503 and leaves the rotation,
# while the agent's connection stays open.
stop_postgres
check "without the database every node is taken out" all_nodes_become DOWN
agent_still_there() { kill -0 "$agent_pid" 2>/dev/null && (($(total_agents) == 1)); }
check "the agent's connection outlives its node's leaving the rotation" agent_still_there
no_new_connection() { ! curl -s -f -m 5 -o /dev/null "http://127.0.0.1:$front_port/health"; }
check "no new connection reaches a node out of rotation" no_new_connection

# The database returns, on the same folder and port: the nodes come back.
"${as_postgres[@]}" "$pg_bin/postgres" -D "$work/postgres/data" >>"$work/postgres/postgres.log" 2>&1 &
postgres_pid=$!
wait_until_ready "$postgres_pid" "$work/postgres/data" || { echo "PostgreSQL did not start again" >&2; exit 1; }
check "with the database back every node is in rotation again" all_nodes_become UP
check "the agent is still connected" agent_still_there

# The nodes shut down: their Close 1001 passes through the proxy and the demo agent ends
# with status 0.
for n in 1 2 3; do kill -TERM "${node_pids[n]}"; done
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_ended_cleanly() { ((agent_status == 0)); }
check "the agent ends with status 0 on its node's Close 1001" agent_ended_cleanly

if ((failures)); then
  echo "--- logs" >&2
  tail -n 20 "$work"/*.log >&2
  exit 1
fi
