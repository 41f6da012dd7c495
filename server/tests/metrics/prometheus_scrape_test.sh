#!/usr/bin/env bash
# A real Prometheus server scrapes the real binary: the exposition is accepted as a
# whole and the relay's series arrive with their labels.
#   prometheus_scrape_test.sh SERVER_BINARY
set -euo pipefail
server_bin=$(realpath "$1")
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

free_port() {
  for _ in $(seq 50); do
    # Below the ephemeral range (32768 and up), where a port that nothing listens on may
    # still be the local end of some connection, and binding it fails.
    local port=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  exit 1
}
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  tail -5 "$work"/*.log >&2
  exit 1
}

server_port=$(free_port)
(cd "$work" && LISTEN_ADDR=127.0.0.1:$server_port NO_COLOR=1 exec "$server_bin" >server.log 2>&1) &
pids+=($!)
wait_for_port "$server_port"

prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: ostrivo
    static_configs:
      - targets: ["127.0.0.1:$server_port"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
wait_for_port "$prometheus_port"

query() { curl -s --get "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1"; }
# The request counter of /metrics itself appears from the second scrape on.
expected=('up{job="ostrivo"} == 1' 'ostrivo_build_info{version="0.1.0"}'
  'ostrivo_websocket_connections{endpoint="viewer"}' 'ostrivo_support_codes{status="cancelled"}'
  'ostrivo_http_requests_total{route="/metrics",status="200"}')
missing=""
for _ in $(seq 60); do
  missing=""
  for series in "${expected[@]}"; do
    [[ $(query "$series") == *'"result":[{'* ]] || missing+=" $series"
  done
  if [[ -z $missing ]]; then
    echo "PASSED: Prometheus scraped the server and holds its series"
    exit 0
  fi
  sleep 0.5
done
echo "FAILED: Prometheus holds no series for:$missing"
tail -5 "$work/prometheus.log"
exit 1
