#!/bin/bash
# The packages as a site installs them: `apt-get install ./...deb` of every
# amd64 package (library, -dev, tools, gateway and their debug packages),
# then of the i386 library and -dev package with their runtimes from
# Debian's mirror, in a throw-away root: an overlay over / whose changes
# live in memory and go with this script's private mount namespace.  There
# the shipped examples are built against the installed files with the
# README's lines (pkg-config, 64 and 32 bits) and with find_package, and run
# against the installed camera simulator.
#
# Usage (as root): test_apt_install.sh BUILD_I386 BUILD_AMD64 SOURCE_DIR
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "FAIL: $0 needs root (mounts and apt-get)"; exit 1; }
if [ "${QV_APT_NAMESPACE:-}" != 1 ]; then
  exec unshare --mount --propagation private env QV_APT_NAMESPACE=1 "$0" "$@"
fi
b32=$(cd "$1" && pwd) b64=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
version=3.2.0

tmp=$(mktemp -d /tmp/qvapt.XXXXXX)
root=$tmp/ovl/root
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null
  # Unmount before removing: the overlay shows the whole system.
  umount -R -l "$tmp/ovl" 2>/dev/null || true
  rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "-- $*"; }
# shellcheck source=install/deb_checks.sh
. "$src/tests/install/deb_checks.sh"
# shellcheck source=install/app_run.sh
. "$src/tests/install/app_run.sh"
in_root() { chroot "$root" /bin/sh -c "$1"; }
loads_installed() { # PROGRAM TRIPLET: the program loads the packaged library
  local got
  got=$(in_root "ldd $1" | sed -n 's/.*libqvpark.so.3 => \(.*\) (0x.*/\1/p')
  [ -n "$got" ] && [ "$(in_root "realpath '$got'")" = "/usr/lib/$2/libqvpark.so.$version" ] \
    || { in_root "ldd $1"; fail "$1 does not load /usr/lib/$2/libqvpark.so.$version"; }
}

step "cpack (amd64 with the gateway, i386 library and -dev)"
pkg=$tmp/pkg
(cd "$tmp" && cpack -G DEB --config "$b64/CPackConfig.cmake" -B "$pkg") >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack in $b64"; }
(cd "$tmp" && cpack -G DEB --config "$b32/CPackConfig.cmake" -B "$pkg" \
   -D "CPACK_COMPONENTS_ALL=runtime;dev") >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack in $b32"; }
amd64=()
for p in libqvpark3 libqvpark-dev qvpark-tools qvparkd; do
  amd64+=("${p}_${version}_amd64.deb")
done
for p in libqvpark3 qvpark-tools qvparkd; do amd64+=("${p}-dbgsym_${version}_amd64.ddeb"); done
i386=("libqvpark3_${version}_i386.deb" "libqvpark-dev_${version}_i386.deb"
      "libqvpark3-dbgsym_${version}_i386.ddeb")
for f in "${amd64[@]}" "${i386[@]}"; do [ -f "$pkg/$f" ] || { ls "$pkg"; fail "no $f"; }; done

# The gateway's package (the install test packs only the SDK's).
gw=$pkg/qvparkd_${version}_amd64.deb
check_installed_size "$gw"
check_installed_size "$pkg/qvparkd-dbgsym_${version}_amd64.ddeb"
check_doc_files "$gw" $version
check_dbgsym "$gw" "$pkg/qvparkd-dbgsym_${version}_amd64.ddeb" $version
contents "$gw" >"$tmp/c.gw"
contents "$pkg/qvpark-tools_${version}_amd64.deb" >"$tmp/c.tools"
# Every document of the tree is in the tools or the gateway package.
for f in "$src"/docs/*.md; do
  b=$(basename "$f")
  grep -qx "usr/share/doc/qvpark-tools/$b\|usr/share/doc/qvparkd/$b" "$tmp/c.tools" "$tmp/c.gw" \
    || fail "docs/$b is in no package"
done
for b in gateway.md console.md scaling.md; do
  grep -qx "usr/share/doc/qvparkd/$b" "$tmp/c.gw" || fail "qvparkd lacks $b (the README says it has it)"
done

step "overlay root"
mkdir -p "$tmp/ovl"
mount -t tmpfs -o size=2g qvapt "$tmp/ovl"
mkdir -p "$tmp/ovl/upper" "$tmp/ovl/work" "$root"
mount -t overlay qvapt -o "lowerdir=/,upperdir=$tmp/ovl/upper,workdir=$tmp/ovl/work" "$root"
mount -t proc proc "$root/proc"
# Only the device nodes the tools use, not the host's /dev.
mount -t tmpfs -o size=1m qvdev "$root/dev"
for d in null zero random urandom; do
  touch "$root/dev/$d"
  mount --bind "/dev/$d" "$root/dev/$d"
done
w=/tmp/qvapt-work
mkdir -p "$root$w"
cp "${amd64[@]/#/$pkg/}" "${i386[@]/#/$pkg/}" "$root$w/"

step "apt-get install of the amd64 packages"
in_root "cd $w && apt-get install -y ${amd64[*]/#/./}" >"$tmp/apt.log" 2>&1 \
  || { tail -30 "$tmp/apt.log"; fail "apt-get install of the amd64 packages"; }
for p in libqvpark3 libqvpark-dev qvpark-tools qvparkd libqvpark3-dbgsym qvpark-tools-dbgsym \
         qvparkd-dbgsym; do
  [ "$(in_root "dpkg-query -W -f '\${Status}' $p:amd64")" = "install ok installed" ] \
    || fail "$p is not installed"
done
# The installed library and its debug data under its build ID.
lib=/usr/lib/x86_64-linux-gnu/libqvpark.so.$version
id=$(readelf -n "$root$lib" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
[ -f "$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug data for $lib"
# gdb finds them for the stripped library by itself.
gdb_out=$(in_root "gdb -nx -batch -ex 'info line qvparkOpen' $lib" 2>&1)
grep -q '^Line [0-9]* of "' <<<"$gdb_out" || fail "gdb finds no line of qvparkOpen: $gdb_out"
grep -q "libqvpark.so.3 (libc6,x86-64) => \\(/usr\\)\\?/lib/x86_64-linux-gnu/libqvpark.so.3" \
  <<<"$(in_root "ldconfig -p")" \
  || { in_root "ldconfig -p" | grep qvpark; fail "ldconfig does not know the library"; }

step "the examples built against the installed amd64 files"
D=/usr/share/doc/qvpark-tools/examples
mkdir -p "$root$w/c" "$root$w/cpp" "$root$w/cm" "$root$w/c32" "$root$w/cm32"
readme_run() { # DIR LINE: the README's build line, run in DIR of the root
  grep -qF -- "$2" "$src/README.md" || fail "README lacks the line: $2"
  in_root "cd $1 && $2" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "in $1: $2"; }
}
cp "$root$D/minimal.c" "$root$w/c/app.c"
cp "$root$D/parking_app.cpp" "$root$w/cpp/app.cpp"
pc64="\$(PKG_CONFIG_PATH=/usr/lib/x86_64-linux-gnu/pkgconfig pkg-config --cflags --libs qvpark)"
readme_run "$w/c" "gcc app.c $pc64 -o app"
readme_run "$w/cpp" "g++ app.cpp $pc64 -o app"
# Without the path too: it is pkg-config's default on amd64.
in_root "cd $w/c && gcc app.c \$(pkg-config --cflags --libs qvpark) -o app_default" \
  || fail "plain pkg-config build"
for app in "$w/c/app" "$w/cpp/app" "$w/c/app_default"; do loads_installed "$app" x86_64-linux-gnu; done
cp "$src/tests/install/CMakeLists.txt" "$src/tests/install/consumer.c" "$root$w/cm/"
in_root "cmake -S $w/cm -B $w/cm/b && cmake --build $w/cm/b && $w/cm/b/consumer" >"$tmp/cm.log" 2>&1 \
  || { cat "$tmp/cm.log"; fail "find_package consumer"; }
grep -q "qvpark $version from /usr/lib/x86_64-linux-gnu/cmake/qvpark" "$tmp/cm.log" \
  || { cat "$tmp/cm.log"; fail "find_package took another package"; }
grep -q '^consumer ok$' "$tmp/cm.log" || { cat "$tmp/cm.log"; fail "find_package consumer run"; }
# A Debian package of such a program depends on this version or a later one.
mkdir -p "$root$w/c/debian"
printf 'Source: app\n\nPackage: app\nArchitecture: any\n' >"$root$w/c/debian/control"
shlibs=$(in_root "cd $w/c && dpkg-shlibdeps -O app 2>/dev/null")
grep -q "libqvpark3 (>= $version)" <<<"$shlibs" || fail "dpkg-shlibdeps gives: $shlibs"

QVCAMSIM=$tmp/qvcamsim
printf '#!/bin/sh\nexec chroot %s /usr/bin/qvcamsim "$@"\n' "$root" >"$QVCAMSIM"
chmod +x "$QVCAMSIM"
step "C example against the installed simulator"
start_app "$tmp/c.out" chroot "$root" "$w/c/app" PORT 60
camera "$tmp/c.sim" "the C example"
stop_app
positive "plates delivered to the C example" "$(value "$tmp/c.sim" plates_delivered)"
[ "$(grep -c 'gate opened' "$tmp/c.out")" = "$(value "$tmp/c.sim" gate_open)" ] \
  || { cat "$tmp/c.out" "$tmp/c.sim"; fail "C example: gates opened differ from the camera's count"; }
step "C++ example against the installed simulator"
mkdir -p "$root$w/run/pictures" "$root$w/run/log"
start_app "$tmp/cpp.out" chroot "$root" "$w/cpp/app" --pictures "$w/run/pictures" --log "$w/run/log" \
  --work "$w/run/work" PORT "$D/whitelist.csv"
camera "$tmp/cpp.sim" "the C++ example"
stop_app
positive "plates delivered to the C++ example" "$(value "$tmp/cpp.sim" plates_delivered)"
[ "$(value "$tmp/cpp.out" plates)" = "$(value "$tmp/cpp.sim" plates_delivered)" ] \
  || { cat "$tmp/cpp.out" "$tmp/cpp.sim"; fail "C++ example: plates differ from the camera's count"; }

step "apt-get install of the i386 library and -dev package"
in_root "dpkg --add-architecture i386 && apt-get update" >"$tmp/apt.log" 2>&1 \
  || { tail -30 "$tmp/apt.log"; fail "apt-get update for i386 (Debian's mirror is needed here)"; }
in_root "cd $w && apt-get install -y pkgconf:i386 ${i386[*]/#/./}" >"$tmp/apt.log" 2>&1 \
  || { tail -30 "$tmp/apt.log"; fail "apt-get install of the i386 packages"; }
for p in libqvpark3:i386 libqvpark-dev:i386 libqvpark3-dbgsym:i386 libqvpark3:amd64; do
  [ "$(in_root "dpkg-query -W -f '\${Status}' $p")" = "install ok installed" ] \
    || fail "$p is not installed"
done

step "-m32 programs against the installed i386 files"
# The plain pkg-config answers for amd64, as the README warns.
grep -q -- "-L/usr/lib/x86_64-linux-gnu" <<<"$(in_root "pkg-config --libs qvpark")" \
  || fail "plain pkg-config: $(in_root "pkg-config --libs qvpark")"
cp "$src/tests/install/consumer.c" "$root$w/c32/app.c"
readme_run "$w/c32" "gcc -m32 app.c \$(PKG_CONFIG_PATH=/usr/lib/i386-linux-gnu/pkgconfig pkg-config --cflags --libs qvpark) -o app"
in_root "cd $w/c32 && mv app app_path"
readme_run "$w/c32" "gcc -m32 app.c \$(i686-linux-gnu-pkg-config --cflags --libs qvpark) -o app"
for app in "$w/c32/app_path" "$w/c32/app"; do
  grep -q '^ELF 32-bit' <<<"$(file -b "$root$app")" || fail "$app is not a 32-bit program"
  grep -q '^consumer ok$' <<<"$(in_root "$app")" || fail "$app did not run"
  loads_installed "$app" i386-linux-gnu
done
cp "$src/tests/install/CMakeLists.txt" "$src/tests/install/consumer.c" "$root$w/cm32/"
in_root "cmake -S $w/cm32 -B $w/cm32/b -DCMAKE_C_FLAGS=-m32 -DCMAKE_LIBRARY_ARCHITECTURE=i386-linux-gnu \
         && cmake --build $w/cm32/b && $w/cm32/b/consumer" >"$tmp/cm32.log" 2>&1 \
  || { cat "$tmp/cm32.log"; fail "32-bit find_package consumer"; }
grep -q "qvpark $version from /usr/lib/i386-linux-gnu/cmake/qvpark" "$tmp/cm32.log" \
  || { cat "$tmp/cm32.log"; fail "32-bit find_package took another package"; }

echo "apt install test passed"
