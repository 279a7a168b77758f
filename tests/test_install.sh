#!/bin/bash
# Installs the SDK into a temporary prefix and builds a small application
# against it twice, with pkg-config and with find_package, and runs it; checks
# that the header compiles as C89, C99 and C++98; builds the Debian package
# with the project's CPack configuration and checks its contents, then builds
# the application against the unpacked package.
#
# Usage: test_install.sh BUILD_DIR SOURCE_DIR TRIPLET DEB_ARCH "CFLAGS"
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) triplet=$3 debarch=$4 archflags=${5:-}
libdir=${QV_INSTALL_LIBDIR:-lib/$triplet}
incdir=${QV_INCLUDEDIR:-include}
version=3.2.0

tmp=$(mktemp -d /tmp/qvinstall.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "-- $*"; }

# ---- install ----------------------------------------------------------------
step "cmake --install into $tmp/prefix"
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log"; fail "cmake --install"; }
p=$tmp/prefix
[ "$(readlink "$p/$libdir/libqvpark.so")" = libqvpark.so.3 ] || fail "libqvpark.so -> libqvpark.so.3"
[ "$(readlink "$p/$libdir/libqvpark.so.3")" = libqvpark.so.$version ] || fail "libqvpark.so.3 -> libqvpark.so.$version"
[ -f "$p/$libdir/libqvpark.so.$version" ] && [ ! -L "$p/$libdir/libqvpark.so.$version" ] \
  || fail "libqvpark.so.$version is not a file"
readelf -d "$p/$libdir/libqvpark.so.$version" | grep -q 'SONAME.*\[libqvpark.so.3\]' || fail "SONAME"
cmp -s "$p/$incdir/qvpark.h" "$src/include/qvpark.h" || fail "installed header differs"
for f in qvparkConfig.cmake qvparkConfigVersion.cmake qvparkTargets.cmake; do
  [ -f "$p/$libdir/cmake/qvpark/$f" ] || fail "missing $libdir/cmake/qvpark/$f"
done
[ -f "$p/$libdir/pkgconfig/qvpark.pc" ] || fail "missing $libdir/pkgconfig/qvpark.pc"

# The package's Depends names the runtimes; the library must need no other.
readelf -d "$p/$libdir/libqvpark.so.$version" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' >"$tmp/needed"
while read -r lib; do
  case $lib in
    libc.so.6|libm.so.6|libstdc++.so.6|libgcc_s.so.1|ld-linux.so.2|ld-linux-x86-64.so.2) ;;
    *) fail "library needs $lib, which the package does not depend on" ;;
  esac
done <"$tmp/needed"

# ---- header language levels -----------------------------------------------
step "header as C89, C99 and C++98; TailInfo is 89 bytes"
cc $archflags -std=c89 -pedantic-errors -Wall -Werror -fsyntax-only \
  -I"$p/$incdir" -x c - <<'EOF' || fail "header as C89"
#include <qvpark.h>
typedef char tail89[sizeof(TailInfo) == 89 ? 1 : -1];
int main(void) { return qvparkGetSDKVersion() == 0; }
EOF
c++ $archflags -std=c++98 -pedantic-errors -Wall -Werror -fsyntax-only \
  -I"$p/$incdir" -x c++ - <<'EOF' || fail "header as C++98"
#include <qvpark.h>
typedef char tail89[sizeof(TailInfo) == 89 ? 1 : -1];
int main() { char t[20]; return gb2312Toutf8(t, 0, t, sizeof t); }
EOF
# The other word size must see the same record layout.
other=-m64; [ -z "$archflags" ] && other=-m32
if echo 'int main(void){return 0;}' | cc $other -x c - -o "$tmp/probe" 2>/dev/null; then
  cc $other -std=c99 -fsyntax-only -I"$p/$incdir" -x c - <<'EOF' || fail "TailInfo size with $other"
#include <qvpark.h>
typedef char tail89[sizeof(TailInfo) == 89 ? 1 : -1];
EOF
fi

# ---- pkg-config --------------------------------------------------------------
step "pkg-config consumer"
export PKG_CONFIG_PATH=$p/$libdir/pkgconfig
[ "$(pkg-config --modversion qvpark)" = $version ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046
cc $archflags -std=c99 -Wall -Werror -D_POSIX_C_SOURCE=200112L \
  "$src/tests/install/consumer.c" $(pkg-config --cflags --libs qvpark) \
  -Wl,-rpath,"$(pkg-config --variable=libdir qvpark)" -o "$tmp/consumer_pc" \
  || fail "pkg-config build"
"$tmp/consumer_pc" || fail "pkg-config consumer run"
loaded=$(ldd "$tmp/consumer_pc" | sed -n 's/.*libqvpark.so.3 => \(.*\) (0x.*/\1/p')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$p/$libdir/libqvpark.so.3")" ] \
  || fail "consumer loads '$loaded', not the installed library"

# ---- find_package (from a moved prefix: the package is relocatable) --------
step "find_package consumer (prefix moved)"
mv "$p" "$tmp/moved"; p=$tmp/moved
unset PKG_CONFIG_PATH
cmake -S "$src/tests/install" -B "$tmp/cbuild" -DCMAKE_PREFIX_PATH="$p" \
  -DCMAKE_LIBRARY_ARCHITECTURE="$triplet" -DCMAKE_C_FLAGS="$archflags" \
  >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "find_package configure"; }
grep -q "qvpark $version from $p/$libdir/cmake/qvpark" "$tmp/cmake.log" \
  || { cat "$tmp/cmake.log"; fail "package found in the wrong place"; }
cmake --build "$tmp/cbuild" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "find_package build"; }
"$tmp/cbuild/consumer" || fail "find_package consumer run"
# A consumer of the other word size must not take this package.
if [ -x "$tmp/probe" ]; then
  if cmake -S "$src/tests/install" -B "$tmp/cbuild_other" -Dqvpark_DIR="$p/$libdir/cmake/qvpark" \
       -DCMAKE_C_FLAGS="$other" >"$tmp/other.log" 2>&1; then
    fail "a $other consumer accepted the package"
  fi
  grep -q 'bit)' "$tmp/other.log" || { cat "$tmp/other.log"; fail "$other consumer refused for another reason"; }
fi

# ---- Debian package -----------------------------------------------------------
# The project's CPack configuration packs the tree installed above: left to
# itself, cpack would first build the "preinstall" target, which rebuilds
# whatever is out of date in the build directory while other tests run.
step "cpack -G DEB ($debarch)"
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" \
   -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALLED_DIRECTORIES=$p;usr") \
  >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/pkg/qvpark_${version}_${debarch}.deb
[ -f "$deb" ] || { ls -l "$tmp/pkg"; fail "no $deb"; }
[ "$(dpkg-deb -f "$deb" Architecture)" = "$debarch" ] || fail "package architecture"
[ "$(dpkg-deb -f "$deb" Version)" = $version ] || fail "package version"
dpkg-deb -c "$deb" >"$tmp/contents"
for f in "usr/$libdir/libqvpark.so.$version" "usr/$libdir/libqvpark.so.3 -> libqvpark.so.$version" \
         "usr/$libdir/libqvpark.so -> libqvpark.so.3" "usr/$incdir/qvpark.h" \
         "usr/$libdir/pkgconfig/qvpark.pc" "usr/$libdir/cmake/qvpark/qvparkConfig.cmake" \
         "usr/$libdir/cmake/qvpark/qvparkConfigVersion.cmake" \
         "usr/$libdir/cmake/qvpark/qvparkTargets.cmake"; do
  grep -qF "./$f" "$tmp/contents" || { cat "$tmp/contents"; fail "package lacks $f"; }
done
awk '{print $2}' "$tmp/contents" | grep -qv '^root/root$' && fail "package files not owned by root"
dpkg-deb -x "$deb" "$tmp/unpacked"
PKG_CONFIG_PATH=$tmp/unpacked/usr/$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc $archflags -std=c99 -D_POSIX_C_SOURCE=200112L "$src/tests/install/consumer.c" \
  $(pkg-config --cflags --libs qvpark) -Wl,-rpath,"$tmp/unpacked/usr/$libdir" \
  -o "$tmp/consumer_deb" || fail "build against the unpacked package"
"$tmp/consumer_deb" || fail "consumer of the unpacked package"

echo "install test passed ($debarch)"
