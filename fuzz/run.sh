#!/usr/bin/env bash
# Runs every fuzz harness for a set time, all at once, each on a working
# copy of its checked-in seed corpus, and reports per harness the
# executions, the crashes (inputs kept under <build>/runs/<run>/artifacts/)
# and the leaks that the kernel layer reported.
#
#   fuzz/run.sh <fuzz build dir> <seconds per harness> [harness ...]
set -uo pipefail

build=${1:?fuzz build dir}
seconds=${2:?seconds}
shift 2
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(fuzz_rx fuzz_dev fuzz_lzo fuzz_tx fuzz_link fuzz_slot fuzz_vnet fuzz_gro fuzz_xdp_desc)
src=$(cd "$(dirname "$0")" && pwd)

# Each run keeps its logs and crash inputs apart, so that runs at the same
# time (make test while a long run goes on) do not mix.
run="$build/runs/$(date +%Y%m%d-%H%M%S)-$$"
mkdir -p "$run"
pids=()
for h in "${harnesses[@]}"; do
  exe="$build/fuzz/$h"
  [ -x "$exe" ] || { echo "fuzz: $exe is missing" >&2; exit 1; }
  work="$build/corpus/$h"
  art="$run/artifacts/$h"
  mkdir -p "$work" "$art"
  # -rss_limit_mb: the harness is small; a run that grows is a finding.
  # -timeout: a read that waits for ever shows as a timeout.
  "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -artifact_prefix="$art/" "$work" "$src/corpus/$h" >"$run/$h.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!harnesses[@]}"; do
  wait "${pids[$i]}" || status=1
done

printf '%-10s %14s %10s %8s %7s\n' harness executions exec/s crashes leaks
for h in "${harnesses[@]}"; do
  log="$run/$h.log"
  execs=$(awk '/stat::number_of_executed_units:/ {print $2}' "$log" | tail -1)
  rate=$(awk '/stat::average_exec_per_sec:/ {print $2}' "$log" | tail -1)
  crashes=$(find "$run/artifacts/$h" -type f | wc -l)
  leaks=$(grep -c -e 'QUV-LEAK' -e 'LeakSanitizer' "$log")
  printf '%-10s %14s %10s %8s %7s\n' "$h" "${execs:-?}" "${rate:-?}" "$crashes" "$leaks"
  if [ -z "$execs" ] || [ "$crashes" != 0 ] || [ "$leaks" != 0 ]; then
    status=1
    echo "fuzz: $h failed, see $log" >&2
    grep -m5 -e 'QUV-' -e 'ERROR:' -e 'SUMMARY:' -e 'runtime error' "$log" >&2
  fi
done
exit $status
