#!/bin/sh
# Runs the benchmarks: the footprint figures (bench/footprint.sh), the agent
# beside the floor in real time (bench/side_by_side.sh) and the log writer
# against spdlog (log_writer_bench). Installs what they need
# when it is missing (Debian; as root or through sudo); none of it is needed
# for the tests. Builds in build-bench/ (Release, -DDORVANE_BENCH=ON;
# DORVANE_BENCH_BUILD names another folder).
#
# usage: bench/run.sh [footprint|side-by-side|writer]...   (default: all)
set -eu
cd "$(dirname "$0")/.."

sh tools/bootstrap binutils iproute2 libbenchmark-dev libspdlog-dev

. bench/lib.sh
# Configured afresh each time, so packages installed since are found.
bench_configure
bench_make dorvane give_up_time floor cpu_clock loopback_peer log_writer_bench

[ $# -gt 0 ] || set -- footprint side-by-side writer
for what in "$@"; do
  case "$what" in
    footprint)
      echo "== bench/footprint.sh"
      bash bench/footprint.sh
      ;;
    side-by-side)
      echo "== bench/side_by_side.sh"
      bash bench/side_by_side.sh
      ;;
    writer)
      echo "== $build/bench/log_writer_bench"
      "$build/bench/log_writer_bench" --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true
      ;;
    *)
      echo "usage: $0 [footprint|side-by-side|writer]..." >&2
      exit 2
      ;;
  esac
done
