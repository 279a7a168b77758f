#!/bin/sh
# Compares the defined dynamic symbols of the library with the expected list.
set -eu
lib=$1 list=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
grep -v '^#' "$list" | grep -v '^$' | sort -u > "$tmp/want"
nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^_init$\|^_fini$' \
  | c++filt | sort -u > "$tmp/have"
if ! diff -u "$tmp/want" "$tmp/have"; then
  echo "dynamic symbol table of $lib differs from $list (- missing, + extra)"
  exit 1
fi
file -L "$lib" | grep -q 'ELF 32-bit.*Intel 80386' || [ "${QV_NATIVE64:-}" = 1 ] || {
  echo "$lib is not an i386 ELF shared object"; exit 1; }
readelf -d "$lib" | grep -q 'SONAME.*\[libqvpark.so.3\]' || { echo "SONAME is not libqvpark.so.3"; exit 1; }
echo "$(wc -l < "$tmp/want") exported symbols as listed"
