#!/usr/bin/env bash
# `make deb`: zel2rgb_VERSION_ARCH.deb in the current directory from what `cmake --install`
# installs from the build tree under /usr (programs stripped, manual pages compressed, README,
# its pages of docs/, changelog and licence under /usr/share/doc/zel2rgb/), its dependencies
# computed by dpkg-shlibdeps.
# Runs lintian on it when lintian is there: a warning fails it, as an error does. No gain file: the lens's own goes to
# /usr/share/zel2rgb/zel_flat.raw, where the programs look for it.
#   scripts/deb.sh [BUILD_DIR [OUT_DIR]]    (by default the clone's build/ and top)
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
build=$(cd "$here" && realpath -m "${1:-$PWD/build}")
out=$(cd "$here" && realpath -m "${2:-$PWD}")

# Debian's form of the release, which the configuration writes: 0.3~b sorts before 0.3.
version=$(cat "$build/package/debian-version" 2>/dev/null || true)
[[ -n $version ]] || { echo "deb.sh: no version in $build/package/debian-version" >&2; exit 1; }
arch=$(dpkg --print-architecture)
package=$out/zel2rgb_${version}_$arch.deb
work=$build/deb
stage=$work/root
rm -rf "$work"
mkdir -p "$stage/DEBIAN"

# The programs alone: the library's and the Python module's components are not this package's.
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip --component Unspecified >/dev/null
doc=$stage/usr/share/doc/zel2rgb
[[ -f $doc/LICENSE && -d $stage/usr/bin ]] || { echo "deb.sh: the install left no programs or licence" >&2; exit 1; }
[[ -f $stage/usr/share/bash-completion/completions/zel2rgb ]] ||
  { echo "deb.sh: the install left no bash completion" >&2; exit 1; }
gzip -9n "$stage"/usr/share/man/man1/*.1
# Debian's places: the licence as copyright, a changelog of the package, each compressed but the
# copyright.
{
  echo "zel2rgb"
  echo
  cat "$doc/LICENSE"
} >"$doc/copyright"
rm "$doc/LICENSE"
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
# The maintainer as Debian's tools take it (DEBFULLNAME, DEBEMAIL), else the last commit's author.
maintainer="${DEBFULLNAME:-$(git log -1 --format=%an)} <${DEBEMAIL:-$(git log -1 --format=%ae)}>"
printf 'zel2rgb (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date" | gzip -9n >"$doc/changelog.gz"
gzip -9n "$doc/README.md" "$doc/CHANGELOG.md" "$doc"/docs/*.md
find "$stage" -type d -exec chmod 755 {} +
find "$stage/usr" -type f -exec chmod 644 {} +
chmod 755 "$stage"/usr/bin/*

# dpkg-shlibdeps reads debian/control: a minimal one of its own, in the work directory.
mkdir -p "$work/debian"
printf 'Source: zel2rgb\n\nPackage: zel2rgb\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O root/usr/bin/* | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "deb.sh: dpkg-shlibdeps found no dependency" >&2; exit 1; }
# libtiff and CFITSIO are loaded at the first TIFF or FITS, unseen by dpkg-shlibdeps: recommended,
# by the packages that hold the SONAMEs the build names.
recommends=()
while read -r soname; do
  owner=$(dpkg -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
  [[ -n $owner ]] && recommends+=("$owner")
done <"$build/package/loaded-libraries"

cat >"$stage/DEBIAN/control" <<EOF
Package: zel2rgb
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Recommends: $(IFS=,; echo "${recommends[*]}" | sed 's/,/, /g')
Section: graphics
Priority: optional
Description: converter of ZEL colour-mosaic raw frames to RGB PNG
 zel2rgb converts raw frames of the ZEL sensor (640 x 480 bytes behind an
 RGGB colour-filter array) into 8-bit or 16-bit RGB PNG pictures: adaptive
 homogeneity-directed demosaicing and a per-pixel flat-field correction from
 the gain file /usr/share/zel2rgb/zel_flat.raw. One frame a run, many in a
 batch, or every frame that arrives in a watched folder. zelflat makes the
 gain file from frames of a flat target, zeldark a master dark from dark
 frames.
EOF
(cd "$stage" && find usr -type f -printf '%P\0' | sort -z | sed -z 's|^|usr/|' | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$package" >/dev/null
echo "Wrote $package"
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning --display-info --pedantic "$package"
fi
