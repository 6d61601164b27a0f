#!/usr/bin/env bash
# Builds the extension with AddressSanitizer + UndefinedBehaviorSanitizer into
# its own virtual environment and runs the test suite under it.
#
#   bash tools/sanitize.sh [pytest args...]
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded;
# PYTHONMALLOC=malloc routes Python's allocations through it too. Leak
# detection stays off here: the interpreter keeps objects alive at exit by
# design. Leaks of the module are checked by tests/test_leaks.py instead.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-asan
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
# Build requirements live in the venv so that reruns rebuild incrementally.
"$venv/bin/pip" install -q pybind11==2.11.1 scikit-build-core==0.10.7 ninja
ORVEL_SANITIZE=ON "$venv/bin/pip" install -q --no-build-isolation '.[test]' \
    -C build-dir=build/sanitize

# libstdc++ is preloaded too: ASan's exception interceptor must find the real
# __cxa_throw, and a C interpreter would only load libstdc++ with the module.
asan=$(${CXX:-g++} -print-file-name=libasan.so)
stdcxx=$(${CXX:-g++} -print-file-name=libstdc++.so)
export LD_PRELOAD="$asan $stdcxx"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ORVEL_UNDER_SANITIZER=1
"$venv/bin/python" -m pytest -p no:cacheprovider "$@"
