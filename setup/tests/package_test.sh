#!/usr/bin/env bash
# Builds the Debian package from the build tree (into a temporary folder) and checks it
# without installing it: its name and fields, that it holds exactly what
# `cmake --install` installs (the udev rule where packages keep theirs) and no test or
# benchmark, and that its dependencies are exactly the packages that own the libraries
# its binaries load.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
(cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb="$tmp/out/liveloop-rig_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$tmp/out"; fail "cpack made no $(basename "$deb")"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = liveloop-rig ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
grep -q "looper" <<<"$(field Description)" || fail "the description says nothing of the looper"
[ "$(field Description | wc -l)" -gt 2 ] || fail "the description has no long part"

# The same files as an install, the udev rule moved from /etc to /lib/udev.
DESTDIR="$tmp/installed" cmake --install "$build" --prefix /usr >/dev/null
(cd "$tmp/installed" && find . ! -type d | sed 's|^\./etc/udev/rules.d/|./lib/udev/rules.d/|' | sort) >"$tmp/install.list"
mkdir "$tmp/pkg"
dpkg-deb -x "$deb" "$tmp/pkg"
(cd "$tmp/pkg" && find . ! -type d | sort) >"$tmp/package.list"
diff "$tmp/install.list" "$tmp/package.list" >"$tmp/diff" || { cat "$tmp/diff"; fail "the package differs from an install (< install, > package)"; }
for f in ./usr/bin/vantor ./usr/bin/korvex ./usr/bin/dm2-panel ./usr/bin/miditool ./usr/bin/audiotool \
         ./usr/lib/liveloop-rig/libtandixnt.so ./usr/lib/liveloop-rig/VST/2_zellotap.so \
         ./lib/udev/rules.d/70-liveloop-dm2.rules; do
  grep -qx "$f" "$tmp/package.list" || fail "$f is not in the package"
done
if grep -Ei '(^|[/_-])(tests?|bench|benchmarks?|gtest|gmock|fixtures?|probe)([/_.-]|$)' "$tmp/package.list"; then
  fail "tests, benchmarks or test helpers are in the package"
fi
# No test program of the build tree under another name either.
while IFS= read -r t; do
  name=$(basename "$t")
  if grep -q -- "/$name\$" "$tmp/package.list"; then fail "the test program $name is in the package"; fi
done < <(find "$build" -type f -perm -u+x \( -name '*_test' -o -name '*_tests' -o -name 'bench_*' \) -not -path '*/_CPack_Packages/*')

# No maintainer scripts: a removed package then leaves nothing behind (dpkg keeps a
# package with a postrm or conffiles listed until it is purged).
dpkg-deb -e "$deb" "$tmp/control"
for s in preinst postinst prerm postrm conffiles; do
  [ ! -e "$tmp/control/$s" ] || fail "the package has a $s"
done

# Dependencies: the Debian packages that own the libraries the binaries load, no more
# and no fewer. Libraries of the package itself need no dependency.
owner() {  # the package owning a library file, through the /lib and /usr/lib names
  local path=$1 alt
  case "$path" in /usr/*) alt=${path#/usr} ;; *) alt=/usr$path ;; esac
  { dpkg -S "$path" 2>/dev/null || dpkg -S "$alt" 2>/dev/null || true; } | sed -n '1s/:.*//p'
}
ldconfig -p >"$tmp/ldcache"
: >"$tmp/needed"
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done < <(find "$tmp/pkg" -type f -print0) | sort -u >"$tmp/sonames"
while read -r so; do
  if [ -n "$(find "$tmp/pkg" -name "$so")" ]; then continue; fi
  path=$(awk -v so="$so" '$1 == so && /x86-64/ {print $NF; exit}' "$tmp/ldcache")
  [ -n "$path" ] || fail "$so, needed by the package, is not on this machine"
  pkg=$(owner "$(readlink -f "$path")")
  [ -n "$pkg" ] || pkg=$(owner "$path")
  [ -n "$pkg" ] || fail "no Debian package owns $path"
  echo "$pkg" >>"$tmp/needed"
done <"$tmp/sonames"
sort -u "$tmp/needed" -o "$tmp/needed"
# Depends: "a (>= 1), b | c": the first package of each alternative.
field Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep . | sort -u >"$tmp/depends"
diff "$tmp/needed" "$tmp/depends" >"$tmp/depdiff" ||
  { cat "$tmp/depdiff"; fail "Depends is not the set of packages owning the needed libraries (< needed, > declared)"; }
echo "$(basename "$deb"): $(wc -l <"$tmp/package.list") files as installed, depends on $(tr '\n' ' ' <"$tmp/depends")"
