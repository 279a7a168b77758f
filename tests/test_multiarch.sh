#!/bin/bash
# The i386 and amd64 library, -dev and library debug packages install side
# by side: both builds' packages are unpacked by dpkg into one scratch root
# with its own package database (i386 added as a foreign architecture), which refuses
# file conflicts and same-named packages of two architectures unless they
# are "Multi-Arch: same" with identical shared files.
#
# Usage: test_multiarch.sh BUILD_I386 BUILD_AMD64
set -euo pipefail
b32=$(cd "$1" && pwd) b64=$(cd "$2" && pwd)
version=3.2.0
tmp=$(mktemp -d /tmp/qvmultiarch.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for b in "$b32" "$b64"; do
  (cd "$tmp" && cpack -G DEB --config "$b/CPackConfig.cmake" -B "$tmp/pkg" \
     -D "CPACK_COMPONENTS_ALL=runtime;dev;tools") \
    >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack in $b"; }
done
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
D=(dpkg --root="$root" --log=/dev/null)
"${D[@]}" --add-architecture i386
debs=()
for p in libqvpark3 libqvpark-dev; do
  for a in i386 amd64; do debs+=("$tmp/pkg/${p}_${version}_$a.deb"); done
done
for a in i386 amd64; do debs+=("$tmp/pkg/libqvpark3-dbgsym_${version}_$a.ddeb"); done
"${D[@]}" --force-depends --unpack "${debs[@]}" >"$tmp/dpkg.log" 2>&1 \
  || { cat "$tmp/dpkg.log"; fail "dpkg refused the two architectures side by side"; }
for p in libqvpark3 libqvpark-dev libqvpark3-dbgsym; do
  for a in i386 amd64; do
    "${D[@]}" -s "$p:$a" >/dev/null 2>&1 || fail "$p:$a not installed"
  done
done
for t in i386-linux-gnu x86_64-linux-gnu; do
  [ -f "$root/usr/lib/$t/libqvpark.so.$version" ] || fail "no $t library"
  [ -f "$root/usr/lib/$t/pkgconfig/qvpark.pc" ] || fail "no $t pkg-config file"
done
# The header has one copy, listed by both -dev packages.
owners=$("${D[@]}" -S /usr/include/qvpark.h | sed 's/: .*//' | tr -d ' ' | tr ',' '\n' | sort | tr '\n' ' ')
[ "$owners" = "libqvpark-dev:amd64 libqvpark-dev:i386 " ] || fail "header owners: $owners"
# Tools of one architecture next to both libraries.
"${D[@]}" --force-depends --unpack "$tmp/pkg/qvpark-tools_${version}_amd64.deb" >"$tmp/dpkg.log" 2>&1 \
  || { cat "$tmp/dpkg.log"; fail "qvpark-tools next to the libraries"; }
echo "multiarch test passed"
