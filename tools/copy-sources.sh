#!/usr/bin/env bash
# Copies the package's sources into a new directory, without object files,
# libraries, check directories, tarballs or git metadata:
#   tools/copy-sources.sh DEST
# Every build other than the README's own `R CMD INSTALL .` (the kernel
# variants, the memory checks, the benchmark) compiles from such a copy:
# R CMD INSTALL builds in src/, and objects of another variant left there
# would be linked, unchanged, into the next in-tree install.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tools/copy-sources.sh DEST" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
( cd "$root" && tar -cf - --exclude=.git --exclude='*.o' --exclude='*.so' \
    --exclude='*.dll' --exclude='*.Rcheck' --exclude='pelisk_*.tar.gz' . ) |
  tar -xf - -C "$1"
