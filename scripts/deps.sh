#!/usr/bin/env bash
# Installs the Debian packages that the named make targets need, and only
# those that are missing. Each target asks for its own group, so that
# building quvd and quvctl needs no test tool.
#
# usage: scripts/deps.sh GROUP...
#   build      the compilers, CMake, Ninja, liblzo2, libfuse3 and libbpf (make
#              build; clang builds the XDP program)
#   run        quvd at run time and the two-unit namespaces (make demo)
#   install    the man pages' scdoc (make install); deb also dpkg-dev and
#              lintian, which checks the package (make deb)
#   fuzz       clang and libFuzzer (make fuzz)
#   bench      Google Benchmark, OpenSSL (make bench); bench-e2e also iperf3,
#              perf and ethtool (the veth's GRO); soak the two units under
#              iperf3 load
#   format     clang-format (make format, and its check in make test)
#   test       everything make test runs: the tests on the simulation host,
#              the fuzz smoke run, the end-to-end and installation tests
#   all        every group (make deps)
set -euo pipefail

group() {
  case $1 in
    build) echo build-essential cmake ninja-build pkg-config liblzo2-dev libfuse3-dev clang libbpf-dev ;;
    run) group build; echo fuse3 iproute2 iputils-ping procps tshark ;;
    install) group build; echo scdoc ;;
    deb) group install; echo dpkg-dev lintian ;;
    fuzz) group build; echo clang libclang-rt-14-dev ;;
    # The tests on the simulation host check against OpenSSL, and the test
    # build compiles the benchmarks too, so that they keep building.
    unit) group build; echo googletest libgtest-dev libgmock-dev libbenchmark-dev libssl-dev lua5.2 ;;
    bench) group build; echo libbenchmark-dev libssl-dev python3 ;;
    bench-e2e) group bench; group run; echo iperf3 linux-perf ethtool ;;
    soak) group run; echo iperf3 python3 ;;
    format) echo clang-format ;;
    test) group unit; group fuzz; group run; group deb; group format; echo iperf3 python3 systemd ;;
    all) for g in build run install deb fuzz unit bench bench-e2e soak format test; do group "$g"; done ;;
    *) echo "deps: no group $1" >&2; return 1 ;;
  esac
}

[ $# -gt 0 ] || set -- all
wanted=$(for g in "$@"; do group "$g" || exit 1; done | tr ' ' '\n' | sort -u) || exit 2

missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
