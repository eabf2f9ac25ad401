#!/usr/bin/env bash
# The cost of counting: the relay benchmark's QProxy rows with the metrics listener off and on,
# run alternately (off first in odd rounds, on first in even ones) so that drift of the machine
# falls on both alike. Prints each run's CPU per relayed GB and the medians per load.
#   bench/metrics-cost.sh [N ...]        default: 100 500
# Environment: ROUNDS (default 3), SECONDS_PER_RUN (default 20), CLIENTS (default rtsp).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
COUNTS=("$@")
((${#COUNTS[@]})) || COUNTS=(100 500)
ROUNDS="${ROUNDS:-3}"
export SECONDS_PER_RUN="${SECONDS_PER_RUN:-20}" SKIP_SOCAT=1 SKIP_GST=1 CLIENTS="${CLIENTS:-rtsp}"
LOG="$(mktemp /tmp/metrics-cost.XXXXXX)"
trap 'rm -f "$LOG"' EXIT

# One run of the relay benchmark; prints the QProxy row's CPU s per GB (column 5 of its table row).
cpu_per_gb() {
  METRICS="$2" "$ROOT/bench/run-bench.sh" "$1" 2>>"$LOG" |
    awk -F'|' '$2 ~ /QProxy/ && $3 ~ /playing/ { gsub(/ /, "", $5); print $5; exit }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

LOAD0="$(cut -d' ' -f1-3 /proc/loadavg)"
declare -A RUNS
for n in "${COUNTS[@]}"; do
  for ((r = 1; r <= ROUNDS; r++)); do
    order=(off on); ((r % 2)) || order=(on off)
    for mode in "${order[@]}"; do
      v="$(cpu_per_gb "$n" "$mode")"
      [[ -n "$v" ]] || { echo "metrics-cost: no QProxy row for $n viewers, metrics $mode" >&2; tail -20 "$LOG" >&2; exit 1; }
      RUNS["$n:$mode"]+="$v "
      echo "$n viewers, round $r, metrics $mode: $v CPU s per GB" >&2
    done
  done
done

echo "Window ${SECONDS_PER_RUN} s, $ROUNDS rounds, $CLIENTS viewers, $(nproc) cores, $(date -u +%F)"
echo "Load average before / after: $LOAD0 / $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| viewers | off, each run | on, each run | off, median | on, median | on / off |"
echo "|---|---|---|---|---|---|"
for n in "${COUNTS[@]}"; do
  off="$(tr ' ' '\n' <<<"${RUNS[$n:off]}" | sed '/^$/d' | median)"
  on="$(tr ' ' '\n' <<<"${RUNS[$n:on]}" | sed '/^$/d' | median)"
  echo "| $n | ${RUNS[$n:off]% } | ${RUNS[$n:on]% } | $off | $on | $(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.3f", a / b }') |"
done
