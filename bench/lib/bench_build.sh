# shellcheck shell=sh
# Sourced (from the repository's top folder) by the benchmarks and the CI
# stage that holds the cost per cycle: configures BUILD as the benchmarks'
# Release build when it has no cache yet, then builds TARGETS in it.
#
# usage: bench_build BUILD TARGET...
bench_build() {
  bench_build_dir=$1
  shift
  if [ ! -f "$bench_build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$bench_build_dir" -DCMAKE_BUILD_TYPE=Release -DDORVANE_BENCH=ON \
      -DDORVANE_BUILD_TESTS=OFF -DDORVANE_WERROR=ON >/dev/null
  fi
  cmake --build "$bench_build_dir" -j2 --target "$@" >/dev/null
}
