#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers on) and runs each for FUZZ_SECONDS (default 60), one after the
# other. Seeds come from fuzz/corpus/<target>/ (read only); what the fuzzer
# learns goes to fuzz/out/corpus/<target>/ and any crashing input to
# fuzz/out/artifacts/<target>/. Exits non-zero when a target fails.
#
#   FUZZ_SECONDS=N   run time of each target
#   FUZZ_TARGETS="head json"   run only these
#   FUZZ_CXX=clang++-14        compiler (default clang++)
#   JOBS=N           build jobs (default 1)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
out="$root/fuzz/out"
build="$out/build"
cxx="${FUZZ_CXX:-clang++}"

case "$seconds" in
  ''|*[!0-9]*) echo "FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "${JOBS:-1}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
symbolizer="$(command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

targets="${FUZZ_TARGETS:-}"
if [ -z "$targets" ]; then
  for binary in "$build"/fuzz_*; do
    [ -x "$binary" ] && targets="$targets ${binary##*/fuzz_}"
  done
fi

failed=0
summary=""
for target in $targets; do
  mkdir -p "$out/corpus/$target" "$out/artifacts/$target" "$out/logs"
  log="$out/logs/$target.log"
  extra=()
  case "$target" in
    head|chunked) extra=(-dict="$root/fuzz/http.dict" -max_len=4096) ;;
    *) extra=(-max_len=1024) ;;
  esac
  echo "fuzz: $target for ${seconds}s (log: ${log#"$root"/})"
  status=0
  # The outer timeout only guards against a run that never ends; libFuzzer
  # stops itself after max_total_time and reports single slow inputs.
  timeout -k 10 $((seconds + 120)) "$build/fuzz_$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target/" "${extra[@]}" \
    "$out/corpus/$target" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $target FAILED (exit $status); last lines of the log:"
    tail -n 60 "$log"
    summary="$summary
  $target: FAILED after ${runs:-?} executions, inputs in ${out#"$root"/}/artifacts/$target/"
  else
    summary="$summary
  $target: ${runs:-?} executions, no failure"
  fi
done

echo "fuzz summary (${seconds}s each):$summary"
exit "$failed"
