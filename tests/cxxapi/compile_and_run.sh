#!/bin/sh
# Compiles a C++ application of the library as an integrator would (the
# installed header, -pedantic-errors -Werror, the given standard and
# flags), links it against the built library and runs it.
# Usage: compile_and_run.sh CXX SOURCE INCLUDE_DIR LIBRARY_DIR WORK_DIR FLAGS...
set -eu
cxx=$1 src=$2 inc=$3 libdir=$4 work=$5
shift 5
out="$work/$(basename "$src" .cpp)"
"$cxx" "$@" -pedantic-errors -Wall -Wextra -Werror -I"$inc" "$src" \
  -L"$libdir" -Wl,-rpath,"$libdir" -lqvpark -o "$out"
"$out" "$work"
