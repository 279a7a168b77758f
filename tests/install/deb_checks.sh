# Checks of built Debian packages, sourced by the install tests; the caller
# defines fail() and $tmp (a scratch directory).

# The package's files, one a line ("link -> target" for links), sorted.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6 ($7 ? " " $7 " " $8 : "")}' | sort; }

expect_files() { # LIST FILE...
  local list=$1; shift
  diff <(printf '%s\n' "$@" | sort) "$list" >"$tmp/diff" || { cat "$tmp/diff"; fail "contents of $(basename "$list")"; }
}

# Installed-Size is the files' bytes in KiB (dpkg's rule, rounded up):
# within a tenth of what the files hold.
check_installed_size() { # DEB
  local stated real
  stated=$(dpkg-deb -f "$1" Installed-Size)
  real=$(dpkg-deb -c "$1" | awk '$1 ~ /^-/ {s += $3} END {printf "%d", (s + 1023) / 1024}')
  [ -n "$stated" ] && [ $((stated * 10)) -le $((real * 11)) ] && [ $((stated * 10)) -ge $((real * 9)) ] \
    || fail "$(basename "$1"): Installed-Size $stated KiB, the files hold $real KiB"
}

# copyright and changelog.Debian.gz in /usr/share/doc/PACKAGE, the change
# log's newest entry of this version.
check_doc_files() { # DEB VERSION
  local pkg got
  pkg=$(dpkg-deb -f "$1" Package)
  contents "$1" >"$tmp/c.docfiles"
  for f in copyright changelog.Debian.gz; do
    grep -qx "usr/share/doc/$pkg/$f" "$tmp/c.docfiles" || fail "$pkg lacks /usr/share/doc/$pkg/$f"
  done
  got=$(dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/share/doc/$pkg/changelog.Debian.gz" | zcat \
        | dpkg-parsechangelog -l - -S Version)
  [ "$got" = "$2" ] || fail "$pkg: changelog.Debian.gz is of version '$got', not $2"
}

# Shipped stripped; the -dbgsym package holds, for each ELF file of its
# package, the debug data under the file's build ID, and nothing else.
check_dbgsym() { # DEB DBGSYM VERSION
  local pkg_root=$tmp/strip.$(basename "$1") dbg_root=$tmp/dbg.$(basename "$2") want=() f id rel
  rm -rf "$pkg_root" "$dbg_root"
  dpkg-deb -x "$1" "$pkg_root"
  dpkg-deb -x "$2" "$dbg_root"
  while IFS= read -r f; do
    grep -q '^ELF' <<<"$(file -b "$f")" || continue
    rel=${f#"$pkg_root"/}
    grep -q ' \.debug_info\| \.symtab' <<<"$(readelf -S "$f")" && fail "$rel is not stripped"
    id=$(readelf -n "$f" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
    [ ${#id} -ge 8 ] || fail "$rel has no build ID"
    want+=("usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug")
    grep -q ' \.debug_info' <<<"$(readelf -S "$dbg_root/${want[-1]}" 2>/dev/null)" \
      || fail "$(basename "$2"): no debug data for $rel"
  done < <(find "$pkg_root" -type f)
  [ ${#want[@]} -gt 0 ] || fail "$(basename "$1") has no ELF file"
  contents "$2" >"$tmp/c.dbg"
  expect_files "$tmp/c.dbg" "${want[@]}"
  dpkg-deb -c "$2" | awk '$1 ~ /^-/ && $1 != "-rw-r--r--" {print; bad = 1} END {exit bad}' \
    || fail "$(basename "$2"): debug data not of mode 644"
  [ "$(dpkg-deb -f "$2" Depends)" = "$(dpkg-deb -f "$1" Package) (= $3)" ] \
    || fail "$(basename "$2") Depends: $(dpkg-deb -f "$2" Depends)"
}
