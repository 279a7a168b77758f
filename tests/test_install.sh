#!/bin/bash
# Installs the SDK into a temporary prefix and builds a small application
# against it twice, with pkg-config and with find_package, and runs it; checks
# that the header compiles as C89, C99 and C++98; builds the Debian packages
# with the project's CPack configuration (from the built tree, nothing is
# rebuilt) and checks their contents and control data (shlibs, stripped files
# and their -dbgsym packages, Installed-Size, change log, documents), unpacks
# them into a scratch root, builds the shipped C and C++ examples there with
# the README's exact build lines and runs them against the shipped camera
# simulator.
#
# Usage: test_install.sh BUILD_DIR SOURCE_DIR TRIPLET DEB_ARCH "CFLAGS"
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) triplet=$3 debarch=$4 archflags=${5:-}
libdir=${QV_INSTALL_LIBDIR:-lib/$triplet}
incdir=${QV_INCLUDEDIR:-include}
version=3.2.0

tmp=$(mktemp -d /tmp/qvinstall.XXXXXX)
app_pid=
cleanup() { [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "-- $*"; }
# shellcheck source=install/deb_checks.sh
. "$src/tests/install/deb_checks.sh"
# shellcheck source=install/app_run.sh
. "$src/tests/install/app_run.sh"

# The build lines as the README gives them for this architecture: the test
# checks that the README holds them verbatim and runs them with the install
# prefix they name replaced by the test's own tree.
if [ -n "$archflags" ]; then m=" $archflags"; else m=; fi
readme_line() { # PREFIX COMPILER SOURCE
  echo "$2$m $3 \$(PKG_CONFIG_PATH=$1/$libdir/pkgconfig pkg-config --cflags --libs qvpark) -o app"
}
run_readme_line() { # LINE PREFIX TREE
  grep -qF -- "$1" "$src/README.md" || fail "README lacks the line: $1"
  eval "${1/PKG_CONFIG_PATH=$2\//PKG_CONFIG_PATH=$3/}"
}

# ---- install ----------------------------------------------------------------
# The SDK's own components: a native build also installs the site gateway,
# whose package has tests of its own.
sdk_components="runtime;dev;tools"
step "cmake --install into $tmp/prefix"
for c in ${sdk_components//;/ }; do
  cmake --install "$build" --prefix "$tmp/prefix" --component "$c" >>"$tmp/install.log" || {
    cat "$tmp/install.log"; fail "cmake --install --component $c"; }
done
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
# No run path of our own: the pkg-config flags must give a program that starts.
# shellcheck disable=SC2046
cc $archflags -std=c99 -Wall -Werror -D_POSIX_C_SOURCE=200112L \
  "$src/tests/install/consumer.c" $(pkg-config --cflags --libs qvpark) \
  -o "$tmp/consumer_pc" || fail "pkg-config build"
"$tmp/consumer_pc" || fail "pkg-config consumer run"
# The README's line for an install below /usr/local.
mkdir -p "$tmp/local" && cp "$src/tests/install/consumer.c" "$tmp/local/app.c"
(cd "$tmp/local" && run_readme_line "$(readme_line /usr/local gcc app.c)" /usr/local "$p") \
  || fail "README build line for /usr/local"
"$tmp/local/app" >/dev/null || fail "program of the README line for /usr/local"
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

# ---- Debian packages -----------------------------------------------------------
# cpack packs the built tree with the project's configuration; its preinstall
# step must not rebuild anything (the suite's targets are not its business).
step "cpack -G DEB ($debarch)"
# cpack runs the "preinstall" target first; it must not stand for "all".
if [ -f "$build/Makefile" ]; then
  grep -q '^preinstall: all' "$build/Makefile" && fail "preinstall builds the whole tree"
elif [ -f "$build/build.ninja" ]; then
  grep -q '^build preinstall: phony all' "$build/build.ninja" && fail "preinstall builds the whole tree"
fi
before=$(stat -L -c %Y.%y "$build/libqvpark.so.3")
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" \
   -D "CPACK_COMPONENTS_ALL=$sdk_components") \
  >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
[ "$before" = "$(stat -L -c %Y.%y "$build/libqvpark.so.3")" ] || fail "cpack relinked the library"

runtime=$tmp/pkg/libqvpark3_${version}_${debarch}.deb
dev=$tmp/pkg/libqvpark-dev_${version}_${debarch}.deb
tools=$tmp/pkg/qvpark-tools_${version}_${debarch}.deb
for deb in "$runtime" "$dev" "$tools"; do
  [ -f "$deb" ] || { ls -l "$tmp/pkg"; fail "no $deb"; }
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$debarch" ] || fail "$deb: architecture"
  [ "$(dpkg-deb -f "$deb" Version)" = $version ] || fail "$deb: version"
done
# A native build with the site gateway makes a fourth package, qvparkd.
gateway=$tmp/pkg/qvparkd_${version}_${debarch}.deb
npkg=3
if [ -f "$gateway" ]; then
  npkg=4
  gwfiles=$(dpkg-deb -c "$gateway")
  grep -q ' ./usr/sbin/qvparkd$' <<<"$gwfiles" || fail "qvparkd package without /usr/sbin/qvparkd"
  grep -q ' ./usr/lib/systemd/system/qvparkd.service$' <<<"$gwfiles" || fail "qvparkd package without its unit"
  grep -q ' ./usr/sbin/qvparkd-passwd$' <<<"$gwfiles" || fail "qvparkd package without qvparkd-passwd"
  grep -q ' ./usr/share/doc/qvparkd/console.md$' <<<"$gwfiles" || fail "qvparkd package without the console's guide"
  for f in mosquitto-qvpark.conf qvpark.acl site-bridge.conf; do
    grep -q " ./usr/share/doc/qvparkd/broker/$f\$" <<<"$gwfiles" || fail "qvparkd package without broker/$f"
  done
  [ "$(dpkg-deb --ctrl-tarfile "$gateway" | tar -xO ./conffiles)" = /etc/qvpark/qvparkd.toml ] \
    || fail "qvparkd.toml is not a conffile"
  dpkg-deb -f "$gateway" Depends | grep -q "libqvpark3 (= $version)" || fail "qvparkd Depends"
fi
[ "$(ls "$tmp/pkg"/*.deb | wc -l)" = $npkg ] || { ls "$tmp/pkg"; fail "not exactly $npkg packages"; }
# Each package with programs or the library has its debug data beside it.
dbg_runtime=$tmp/pkg/libqvpark3-dbgsym_${version}_${debarch}.ddeb
dbg_tools=$tmp/pkg/qvpark-tools-dbgsym_${version}_${debarch}.ddeb
dbg_gateway=$tmp/pkg/qvparkd-dbgsym_${version}_${debarch}.ddeb
ndbg=2; [ "$npkg" = 4 ] && ndbg=3
[ "$(ls "$tmp/pkg"/*.ddeb 2>/dev/null | wc -l)" = $ndbg ] || { ls "$tmp/pkg"; fail "not exactly $ndbg -dbgsym packages"; }
# Library and -dev install for i386 and amd64 side by side; the tools do not.
[ "$(dpkg-deb -f "$runtime" Multi-Arch)" = same ] || fail "libqvpark3 is not Multi-Arch: same"
[ "$(dpkg-deb -f "$dev" Multi-Arch)" = same ] || fail "libqvpark-dev is not Multi-Arch: same"
case $(dpkg-deb -f "$tools" Multi-Arch) in ""|no) ;; *) fail "qvpark-tools claims Multi-Arch" ;; esac
rt_depends="libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1"
[ "$(dpkg-deb -f "$runtime" Depends)" = "$rt_depends" ] || fail "libqvpark3 Depends"
[ "$(dpkg-deb -f "$dev" Depends)" = "libqvpark3 (= $version)" ] || fail "libqvpark-dev Depends"
[ "$(dpkg-deb -f "$tools" Depends)" = "libqvpark3 (= $version), $rt_depends" ] \
  || fail "qvpark-tools Depends"
# ldconfig after installing the library, and the shlibs entry.
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./postinst | grep -q ldconfig || fail "libqvpark3 postinst runs no ldconfig"
# Programs built against this version take any later one.
[ "$(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs)" = "libqvpark 3 libqvpark3 (>= $version)" ] \
  || fail "libqvpark3 shlibs: $(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs)"

all_debs=("$runtime" "$dev" "$tools" "$dbg_runtime" "$dbg_tools")
[ "$npkg" = 4 ] && all_debs+=("$gateway" "$dbg_gateway")
for deb in "${all_debs[@]}"; do check_installed_size "$deb"; done

# What goes where: every file in exactly one package.
contents "$runtime" >"$tmp/c.runtime"
contents "$dev" >"$tmp/c.dev"
contents "$tools" >"$tmp/c.tools"
L=usr/$libdir
expect_files "$tmp/c.runtime" "$L/libqvpark.so.$version" "$L/libqvpark.so.3 -> libqvpark.so.$version" \
  usr/share/doc/libqvpark3/copyright usr/share/doc/libqvpark3/changelog.Debian.gz
targets_cfg=$(sed -n "s|^\(usr/$libdir/cmake/qvpark/qvparkTargets-.*\.cmake\)$|\1|p" "$tmp/c.dev")
[ -n "$targets_cfg" ] || fail "libqvpark-dev lacks the per-configuration targets file"
expect_files "$tmp/c.dev" "usr/$incdir/qvpark.h" "$L/libqvpark.so -> libqvpark.so.3" \
  "$L/pkgconfig/qvpark.pc" "$L/cmake/qvpark/qvparkConfig.cmake" \
  "$L/cmake/qvpark/qvparkConfigVersion.cmake" "$L/cmake/qvpark/qvparkTargets.cmake" \
  "$targets_cfg" usr/share/doc/libqvpark-dev/copyright usr/share/doc/libqvpark-dev/changelog.Debian.gz
D=usr/share/doc/qvpark-tools
# The SDK's documents, as the README says (the gateway's are in qvparkd).
sdk_docs=(README.md integration.md protocol.md field-guide.md benchmarks.md)
expect_files "$tmp/c.tools" usr/bin/qvcamsim usr/libexec/qvpark/parking_app \
  $D/copyright $D/changelog.Debian.gz "${sdk_docs[@]/#/$D/}" \
  $D/wireshark/qvpark.lua \
  $D/examples/minimal.c $D/examples/parking_app.cpp $D/examples/whitelist.csv
for deb in "${all_debs[@]}"; do
  dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$' && fail "$deb: files not owned by root"
done
grep -qF "the SDK's documents (\`README.md\`, \`docs/integration.md\`, \`docs/protocol.md\`, \`docs/field-guide.md\`, \`docs/benchmarks.md\`)" \
  "$src/README.md" || fail "README does not name the documents qvpark-tools holds"
for deb in "$runtime" "$dev" "$tools"; do check_doc_files "$deb" $version; done
check_dbgsym "$runtime" "$dbg_runtime" $version
check_dbgsym "$tools" "$dbg_tools" $version
# The library's debug data install beside the other architecture's too.
[ "$(dpkg-deb -f "$dbg_runtime" Multi-Arch)" = same ] || fail "libqvpark3-dbgsym is not Multi-Arch: same"

step "dpkg -x into a scratch root"
root=$tmp/root
for deb in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done
cmp -s "$root/usr/$incdir/qvpark.h" "$src/include/qvpark.h" || fail "packaged header differs"
grep -q '^License: ' "$root/usr/share/doc/libqvpark3/copyright" || fail "copyright has no License field"
# Packaged programs carry no run path of the build tree and need nothing
# beyond what the tools package depends on.
for bin in "$root/usr/bin/qvcamsim" "$root/usr/libexec/qvpark/parking_app"; do
  readelf -d "$bin" | grep -q 'RPATH\|RUNPATH' && fail "$bin has a run path"
  readelf -d "$bin" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | while read -r lib; do
    case $lib in
      libqvpark.so.3|libc.so.6|libm.so.6|libstdc++.so.6|libgcc_s.so.1) ;;
      *) fail "$bin needs $lib" ;;
    esac
  done
done
LD_LIBRARY_PATH=$root/$L "$root/usr/libexec/qvpark/parking_app" --help >"$tmp/help" \
  || fail "packaged parking_app --help"
grep -q '^usage: parking_app' "$tmp/help" || fail "packaged parking_app --help text"

# ---- the shipped examples, built with the README's lines, with a camera ----
step "README build lines against the unpacked packages"
mkdir -p "$tmp/c" "$tmp/cpp"
cp "$root/$D/examples/minimal.c" "$tmp/c/app.c"
cp "$root/$D/examples/parking_app.cpp" "$tmp/cpp/app.cpp"
(cd "$tmp/c" && run_readme_line "$(readme_line /usr gcc app.c)" /usr "$root/usr") \
  || fail "README C build line"
(cd "$tmp/cpp" && run_readme_line "$(readme_line /usr g++ app.cpp)" /usr "$root/usr") \
  || fail "README C++ build line"
for app in "$tmp/c/app" "$tmp/cpp/app"; do
  loaded=$(ldd "$app" | sed -n 's/.*libqvpark.so.3 => \(.*\) (0x.*/\1/p')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$root/$L/libqvpark.so.3")" ] \
    || fail "$app loads '$loaded', not the unpacked library"
done

QVCAMSIM=$root/usr/bin/qvcamsim
step "C example against a simulated camera"
start_app "$tmp/c.out" "$tmp/c/app" PORT 60
camera "$tmp/c.sim" "the C example"
stop_app
positive "plates delivered to the C example" "$(value "$tmp/c.sim" plates_delivered)"
positive "gate commands from the C example" "$(value "$tmp/c.sim" gate_open)"
grep -q 'plate result, colour [0-9], confidence [0-9]*, picture 20000 bytes' "$tmp/c.out" \
  || { cat "$tmp/c.out"; fail "C example printed no plate result"; }
[ "$(grep -c 'gate opened' "$tmp/c.out")" = "$(value "$tmp/c.sim" gate_open)" ] \
  || { cat "$tmp/c.out" "$tmp/c.sim"; fail "C example: gates opened differ from the camera's count"; }

step "C++ example against a simulated camera"
mkdir -p "$tmp/run/pictures" "$tmp/run/log"
start_app "$tmp/cpp.out" "$tmp/cpp/app" --pictures "$tmp/run/pictures" --log "$tmp/run/log" \
  --work "$tmp/run/work" PORT "$root/$D/examples/whitelist.csv"
camera "$tmp/cpp.sim" "the C++ example"
stop_app
positive "plates delivered to the C++ example" "$(value "$tmp/cpp.sim" plates_delivered)"
[ "$(value "$tmp/cpp.out" plates)" = "$(value "$tmp/cpp.sim" plates_delivered)" ] \
  || { cat "$tmp/cpp.out" "$tmp/cpp.sim"; fail "C++ example: plates differ from the camera's count"; }
[ "$(value "$tmp/cpp.out" gates_opened)" = "$(value "$tmp/cpp.sim" gate_open)" ] \
  || { cat "$tmp/cpp.out" "$tmp/cpp.sim"; fail "C++ example: gates differ from the camera's count"; }

echo "install test passed ($debarch)"
