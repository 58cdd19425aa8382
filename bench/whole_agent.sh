#!/usr/bin/env bash
# Whole-process cost of the agent beside a naive reader of the same files.
#
# Runs the agent with its default collectors against hb-sink and
# hb-api-standin for SECONDS (default 60), then hb_naive_reader for as long,
# first with the host's own processes and again with EXTRA (default 2000)
# more idle processes. Reports CPU milliseconds per second of wall time (user
# + system, from /proc/<pid>/stat) and the resident set at the end.
#
# Usage: bench/whole_agent.sh [BUILD_DIR] [SECONDS] [EXTRA]
# Build first: cmake --build BUILD_DIR --target hb-os-metrics hb-sink hb-api-standin hb_naive_reader
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-60}
extra=${3:-2000}
warmup=5

tmp=$(mktemp -d)
pids=()
idle=()
cleanup() {
  for p in "${pids[@]}" "${idle[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

clk=$(getconf CLK_TCK)
# user + system ticks of a process
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Prints "cpu_ms_per_s rss_kb" for pid over $seconds after the warm-up.
measure() {
  local pid=$1
  sleep "$warmup"
  local t0 w0 t1 w1
  t0=$(ticks "$pid"); w0=$(date +%s.%N)
  sleep "$seconds"
  t1=$(ticks "$pid"); w1=$(date +%s.%N)
  local rss
  rss=$(rss_kb "$pid")
  awk -v t0="$t0" -v t1="$t1" -v w0="$w0" -v w1="$w1" -v clk="$clk" -v rss="$rss" \
    'BEGIN { printf "%.2f %d\n", (t1 - t0) * 1000 / clk / (w1 - w0), rss }'
}

mkdir -p "$tmp/run/hb-aggregator" "$tmp/lock" "$tmp/log"
echo '{}' > "$tmp/hb-os-metrics.conf"
"$build/tools/hb-sink" --unix "$tmp/run/hb-aggregator/ipc.gob" > /dev/null &
pids+=($!)
"$build/tools/hb-api-standin" --self-signed --write-ca "$tmp/api-ca.pem" --token bench > "$tmp/api" &
pids+=($!)
for _ in $(seq 50); do grep -q '^listening ' "$tmp/api" 2>/dev/null && break; sleep 0.1; done
api_uri=$(sed -n 's/^listening //p' "$tmp/api")

run_agent() {
  SSL_CERT_FILE="$tmp/api-ca.pem" "$build/src/agent/hb-os-metrics" -api-token=bench -host-id=1 \
    -api-uri="$api_uri" -log-type=stderr -log-dir="$tmp/log" -lock-dir="$tmp/lock" -run-dir="$tmp/run" \
    -config-file="$tmp/hb-os-metrics.conf" > /dev/null 2> "$tmp/agent.log" &
  local pid=$!
  pids+=("$pid")
  measure "$pid"
  kill -TERM "$pid"
  wait "$pid" || true
}

run_naive() {
  "$build/bench/hb_naive_reader" $((seconds + warmup + 2)) > /dev/null &
  local pid=$!
  pids+=("$pid")
  measure "$pid"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

report() {
  local label=$1 agent=$2 naive=$3
  awk -v l="$label" -v a="$agent" -v n="$naive" 'BEGIN {
    split(a, A, " "); split(n, N, " ");
    printf "%-28s agent %7.2f ms/s  RSS %6.1f MB | naive %7.2f ms/s  RSS %6.1f MB | ratio %.2f\n",
      l, A[1], A[2] / 1024, N[1], N[2] / 1024, (N[1] > 0 ? A[1] / N[1] : 0) }'
}

procs=$(ls -d /proc/[0-9]* | wc -l)
# Not in $(...): the processes started must stay known to cleanup.
run_agent > "$tmp/a"; run_naive > "$tmp/n"
report "own processes ($procs)" "$(cat "$tmp/a")" "$(cat "$tmp/n")"

if [ "$extra" -gt 0 ]; then
  for _ in $(seq "$extra"); do sleep 100000 & idle+=($!); done
  procs=$(ls -d /proc/[0-9]* | wc -l)
  run_agent > "$tmp/a"; run_naive > "$tmp/n"
  report "with $extra idle ($procs)" "$(cat "$tmp/a")" "$(cat "$tmp/n")"
fi
