#!/usr/bin/env bash
# Copies the package's sources into a new directory, without object files,
# libraries, the record of their compiler flags, check directories, tarballs
# or git metadata:
#   tools/copy-sources.sh DEST
# The kernel variants, the memory checks and the benchmark compile from such
# a copy, so that their builds leave the source tree as it was and several
# can run side by side.  (An in-tree build of another variant is safe too:
# src/Makevars recompiles every object when the flags change.)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tools/copy-sources.sh DEST" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
( cd "$root" && tar -cf - --exclude=.git --exclude='*.o' --exclude='*.so' \
    --exclude='*.dll' --exclude='build-flags.stamp' --exclude='build-flags.new' \
    --exclude='*.Rcheck' --exclude='pelisk_*.tar.gz' . ) |
  tar -xf - -C "$1"
