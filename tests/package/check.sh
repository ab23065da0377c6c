#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it the way the distribution would:
# the desktop entry and the AppStream metainfo validate, lintian finds no errors, and the package
# unpacked into a throwaway root holds exactly the expected files.
# Usage: check.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

root="$work/root"
dpkg -x "$deb" "$root"
(cd "$root" && find . ! -type d | sed 's|^\./|/|' | sort) >"$work/files"
diff -u "$here/expected-files.txt" "$work/files" || fail "the package's file list differs from expected-files.txt"

desktop="$root/usr/share/applications/com.tessalune.app.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=tessalune-desktop %u' "$desktop" || fail "the desktop entry does not pass the URL on"
grep -qx 'MimeType=x-scheme-handler/tessalune;' "$desktop" || fail "the desktop entry does not claim tessalune: links"
grep -qx 'Icon=tessalune' "$desktop" || fail "the desktop entry names another icon"

appstreamcli validate --no-net "$root/usr/share/metainfo/com.tessalune.app.metainfo.xml" ||
  fail "appstreamcli validate"

# dpkg-shlibdeps found the libraries the program links.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libcurl4 libc6; do
  grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library"
done
[ -x "$root/usr/bin/tessalune-desktop" ] || fail "the program is not executable"

# Errors fail the check; warnings and notes are shown for whoever reads the log.
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" || fail "lintian reported errors"
echo "package checks passed"
