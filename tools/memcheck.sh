#!/usr/bin/env bash
# Runs the package's native tests and the generated input corpus under
# valgrind memcheck, and the whole test suite against an AddressSanitizer +
# UndefinedBehaviorSanitizer build of the library, and prints one verdict
# line per tool.  Exits non-zero on any finding, or when the tests
# themselves fail.
#
#   tools/memcheck.sh [valgrind|sanitizers|all]      (default: all)
#
# Needs R, g++ with its sanitizer runtimes, valgrind and testthat.
# Environment (all optional):
#   PELISK_VALGRIND_CORPUS    corpus inputs under valgrind     (default 200)
#   PELISK_SANITIZER_CORPUS   corpus inputs under the sanitizers (default 600)
#   PELISK_VALGRIND_FILTER    testthat file filter under valgrind
#                             (default: the native tests and the corpus)
#   PELISK_SANITIZER_FILTER   testthat file filter for the sanitizers
#                             (default: every test file but test-mpi.R)
#   PELISK_MEMCHECK_KEEP      a directory to keep the logs in
# R itself is not rebuilt: under valgrind it runs as it is, and for the
# sanitizers the ASan runtime is preloaded into a stock R.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
case "$what" in valgrind|sanitizers|all) ;; *)
  echo "usage: tools/memcheck.sh [valgrind|sanitizers|all]" >&2; exit 2 ;;
esac
vg_corpus=${PELISK_VALGRIND_CORPUS:-200}
san_corpus=${PELISK_SANITIZER_CORPUS:-600}
# Under valgrind R runs some fifty times slower, so it takes the tests that
# call the native routine directly and the corpus; the kernel-path and
# R-level tests reach the same entry and run in full against the sanitizer
# build.
vg_filter=${PELISK_VALGRIND_FILTER:-'^(native|corpus$)'}
# Every test file but the MPI one: MPI nodes are other processes, which the
# preloaded sanitizer runtime would not cover, and CI runs that file in a
# stage of its own under a timeout.
all_but_mpi=$(cd "$root/tests/testthat" && ls test-*.R | sed 's/^test-//; s/\.R$//' |
  grep -vx mpi | paste -sd '|' -)
san_filter=${PELISK_SANITIZER_FILTER:-"^($all_but_mpi)\$"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A clean copy of the sources for each build, so that object files of the
# plain and the instrumented build never mix (R CMD INSTALL . builds in src/).
copy_sources() { bash "$root/tools/copy-sources.sh" "$1"; }

install_into() {  # pkgdir libdir logfile [makevars]
  mkdir -p "$2"
  if ! R_MAKEVARS_USER=${4:-/dev/null} R CMD INSTALL --no-test-load \
       --library="$2" "$1" >"$3" 2>&1; then
    cat "$3"; echo "memcheck: installing the package failed" >&2; return 1
  fi
}


run_valgrind() {
  local pkg="$work/pkg-valgrind" lib="$work/lib-valgrind" logs="$work/valgrind"
  copy_sources "$pkg"
  install_into "$pkg" "$lib" "$work/install-valgrind.log" || return 1
  mkdir -p "$logs"
  # Leaks are not counted by valgrind here (R keeps much of its heap until
  # exit); the verdict counts only leak records whose stack passes through
  # the library.  Every other memcheck error fails the run.
  local opts="--tool=memcheck --error-exitcode=101 --errors-for-leak-kinds=none"
  opts="$opts --leak-check=full --show-leak-kinds=definite,indirect,possible"
  opts="$opts --num-callers=40 -s --suppressions=$root/tools/valgrind.supp"
  opts="$opts --log-file=$logs/vg.%p.log"
  local status=0 started=$SECONDS
  ( cd "$pkg" && PELISK_CORPUS_SIZE=$vg_corpus R_LIBS="$lib" \
      R -d "valgrind $opts" --vanilla --no-echo -f tools/run-tests.R \
      ${vg_filter:+--args "$vg_filter"} ) \
    2>&1 | tee "$logs/tests.out" || status=$?
  keep_logs "$logs"
  echo  # the test reporter may leave its last line open
  Rscript "$root/tools/memcheck-verdict.R" valgrind "$logs" "$status" \
    "$pkg/src" "corpus $vg_corpus, $((SECONDS - started)) s"
}

run_sanitizers() {
  local pkg="$work/pkg-san" lib="$work/lib-san" logs="$work/sanitizers"
  copy_sources "$pkg"
  # GCC leaves float-cast-overflow out of "undefined": it is named so that
  # an out-of-range double-to-int conversion is caught too.
  cat >"$work/san.mk" <<'EOF'
SAN = -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=all
CXXFLAGS = -g -O1 $(SAN)
CXX17FLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
EOF
  install_into "$pkg" "$lib" "$work/install-san.log" "$work/san.mk" || return 1
  local so="$lib/pelisk/libs/pelisk.so"
  # Refuse to report on a build that is not instrumented after all.
  # Output is captured before it is searched: grep -q stops reading at the
  # first hit, and under pipefail the writer's SIGPIPE would fail the test.
  local undefined
  undefined=$(nm -u "$so")
  if ! grep -q __asan_report <<<"$undefined" || ! grep -q __ubsan_handle <<<"$undefined"; then
    echo "sanitizers: 1 finding (pelisk.so is not instrumented)"; return 1
  fi
  # Preload the very runtime the library was linked against.
  local asan
  local deps
  deps=$(ldd "$so")
  asan=$(awk '/libasan/ { print $3; exit }' <<<"$deps")
  [ -n "$asan" ] && [ -e "$asan" ] || {
    echo "sanitizers: 1 finding (the ASan runtime of pelisk.so was not found)"; return 1; }
  mkdir -p "$logs"
  local status=0 started=$SECONDS
  # detect_leaks=0: R does not free its heap at exit; valgrind covers leaks.
  # allocator_may_return_null=1: the allocation-failure path asks for an
  # impossible size on purpose and must get NULL back.
  ( cd "$pkg" && PELISK_CORPUS_SIZE=$san_corpus R_LIBS="$lib" \
      LD_PRELOAD="$asan" \
      ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:log_path=$logs/asan" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
      Rscript tools/run-tests.R ${san_filter:+"$san_filter"} ) 2>&1 | tee "$logs/tests.out" || status=$?
  keep_logs "$logs"
  echo  # the test reporter may leave its last line open
  Rscript "$root/tools/memcheck-verdict.R" sanitizers "$logs" "$status" \
    "$pkg/src" "corpus $san_corpus, $((SECONDS - started)) s"
}

keep_logs() {
  if [ -n "${PELISK_MEMCHECK_KEEP:-}" ]; then
    mkdir -p "$PELISK_MEMCHECK_KEEP" && cp -r "$1" "$PELISK_MEMCHECK_KEEP/"
  fi
}

command -v R >/dev/null || { echo "memcheck: R is not on the PATH" >&2; exit 2; }
if [ "$what" != sanitizers ] && ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is not installed (Debian: apt-get install valgrind)" >&2; exit 2
fi

# set -e does not reach into a function run as part of an || list, so each
# step above returns its own failure.
failed=0
if [ "$what" != sanitizers ]; then run_valgrind || failed=1; fi
if [ "$what" != valgrind ]; then run_sanitizers || failed=1; fi
exit "$failed"
