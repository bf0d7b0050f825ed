#!/usr/bin/env bash
# make bench: runs quv_bench twice in one go, once as it is and once with
# AES-NI switched off for OpenSSL (OPENSSL_ia32cap) and hidden from the
# module (QUV_CLEARCPUID=aes, so that CCMP runs its table form); the
# variables must be set before either initialises, hence a second process
# for the CCMP, OpenSSL and AES rows. Then prints the table with the ratios
# against the floors and peers: CCMP with AES instructions against OpenSSL
# with AES-NI, the table form against OpenSSL's software AES.
#
# usage: scripts/bench.sh [BENCH_BUILD_DIR]    (make bench passes build/bench)
#        BENCH_MIN_TIME=0.2 BENCH_REPETITIONS=5
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/bench}" && pwd)
bin=$build/bench/quv_bench
[ -x "$bin" ] || { echo "bench: $bin is missing (make bench builds it)" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/quv-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

args=(--benchmark_min_time="${BENCH_MIN_TIME:-0.2}" --benchmark_repetitions="${BENCH_REPETITIONS:-5}"
      --benchmark_display_aggregates_only=true --benchmark_out_format=json)
echo "== quv_bench (OpenSSL as it initialises on this host, AES-NI where present)"
"$bin" "${args[@]}" --benchmark_out="$out/hw.json"
echo
echo "== quv_bench without AES-NI (OPENSSL_ia32cap=~0x200000200000000 QUV_CLEARCPUID=aes)"
OPENSSL_ia32cap="~0x200000200000000" QUV_CLEARCPUID=aes "$bin" "${args[@]}" \
    --benchmark_filter='clock|ccm|aes_encrypt|aes128|rijndael' --benchmark_out="$out/sw.json"
echo
python3 "$here/bench_table.py" "$out/hw.json" "$out/sw.json"
