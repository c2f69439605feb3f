#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole
# suite there, the fuzz targets' corpora included: any report fails a test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# -O1 keeps the build and the run short while the reports keep their lines.
cmake -S . -B build-asan -DVENK_SANITIZE=ON -DVENK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build build-asan -j"$(nproc)"
# Host programs started by the tests inherit these.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# GTK's accessibility bridge keeps its bus connection for the process's life;
# no assistive technology runs in the tests.
export NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-system.supp:print_suppressions=0"
# LeakSanitizer's own tracer has crashed at a test program's exit (once in about ten
# runs, with no report); a failed test gets one more run. A report it does make is
# deterministic and fails both.
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2
