#!/usr/bin/env bash
# Coverage-guided fuzzing of every record reader with atheris and libFuzzer.
#
#   bash tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60; the targets default to all of them
# (python fuzz/run.py --list). Exits non-zero when any target finds a crash,
# a sanitizer report or a failed round-trip check; the input that did it is
# kept in build/fuzz-crashes/ and the target's log in build/fuzz-logs/.
#
# The extension is built once (incrementally afterwards) with clang,
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# hooks (-fsanitize=fuzzer-no-link), so libFuzzer sees the native code's
# edges and comparisons, not only the Python ones atheris instruments. It
# needs clang and its runtime libraries (Debian: clang-14 libclang-rt-14-dev).
#
# Both the sanitizer runtime and libFuzzer must come from one library that is
# first in the process: the instrumented module registers its coverage
# counters through symbols that the ASan runtime also defines (as no-ops), so
# the two are linked into build/fuzz-runtime/asan_with_fuzzer.so and that is
# preloaded. atheris then finds libFuzzer already loaded and uses it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

cc=${ORVEL_FUZZ_CC:-clang-14}
cxx=${ORVEL_FUZZ_CXX:-clang++-14}
venv=${ORVEL_FUZZ_VENV:-.venv-fuzz}

if ! command -v "$cxx" >/dev/null; then
    echo "fuzz.sh: $cxx not found (Debian: apt-get install clang-14 libclang-rt-14-dev)" >&2
    exit 2
fi
rtdir="$("$cxx" -print-resource-dir)/lib/linux"
for lib in asan asan_cxx fuzzer_no_main; do
    if [ ! -f "$rtdir/libclang_rt.$lib-x86_64.a" ]; then
        echo "fuzz.sh: $rtdir/libclang_rt.$lib-x86_64.a missing" \
             "(Debian: apt-get install libclang-rt-14-dev)" >&2
        exit 2
    fi
done

# ASan's preinit object cannot go into a shared library; the runtime starts
# from its first intercepted call instead, as the shared ASan runtime does.
runtime=build/fuzz-runtime/asan_with_fuzzer.so
if [ ! -f "$runtime" ] || [ "$rtdir/libclang_rt.asan-x86_64.a" -nt "$runtime" ]; then
    mkdir -p build/fuzz-runtime
    cp "$rtdir/libclang_rt.asan-x86_64.a" build/fuzz-runtime/asan.a
    ar d build/fuzz-runtime/asan.a asan_preinit.cpp.o
    "$cxx" -shared -o "$runtime" -Wl,--whole-archive \
        "$rtdir/libclang_rt.fuzzer_no_main-x86_64.a" build/fuzz-runtime/asan.a \
        "$rtdir/libclang_rt.asan_cxx-x86_64.a" -Wl,--no-whole-archive \
        -lpthread -ldl -lrt -lm
    rm build/fuzz-runtime/asan.a
fi

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
fi
"$venv/bin/pip" install -q pybind11==2.11.1 scikit-build-core==0.10.7 ninja atheris==3.0.0
# RelWithDebInfo and no install strip: pybind11 strips the module after
# linking in other build types, and sanitizer reports need the line tables.
CC=$cc CXX=$cxx ORVEL_FUZZ=ON "$venv/bin/pip" install -q --no-build-isolation . \
    -C build-dir=build/fuzz -C cmake.build-type=RelWithDebInfo -C install.strip=false

export LD_PRELOAD="$PWD/$runtime"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
symbolizer="$(dirname "$(readlink -f "$(command -v "$cxx")")")/llvm-symbolizer"
if [ -x "$symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
py="$venv/bin/python"

if [ $# -eq 0 ]; then
    mapfile -t targets < <("$py" fuzz/run.py --list)
else
    targets=("$@")
fi

"$py" fuzz/make_corpus.py fuzz/corpus >/dev/null
mkdir -p build/fuzz-logs build/fuzz-crashes

failed=()
printf '| target | executions | new corpus units | result |\n|---|---:|---:|---|\n'
for t in "${targets[@]}"; do
    mkdir -p "build/fuzz-corpus/$t" "fuzz/corpus/$t"  # a target may have no seeds
    log="build/fuzz-logs/$t.log"
    rc=0
    # New inputs go to the first directory; the seeds stay as made.
    "$py" fuzz/run.py "$t" "build/fuzz-corpus/$t" "fuzz/corpus/$t" \
        -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="build/fuzz-crashes/$t-" >"$log" 2>&1 || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
    if [ "$rc" -eq 0 ]; then
        result="no crash"
    else
        result="FAILED (exit $rc, log $log)"
        failed+=("$t")
    fi
    printf '| %s | %s | %s | %s |\n' "$t" "${runs:-?}" "${added:-?}" "$result"
done

for t in "${failed[@]}"; do
    echo
    echo "=== $t: end of build/fuzz-logs/$t.log"
    grep -v '^INFO: \|^#[0-9]' "build/fuzz-logs/$t.log" | tail -60
done
if [ ${#failed[@]} -gt 0 ]; then
    exit 1
fi
