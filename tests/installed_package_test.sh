#!/usr/bin/env bash
# The installed package as its users take it: `cmake --install` of this build tree into a scratch
# prefix, a consumer configured with find_package(zel2rgb 0.3) and built against it alone, the
# same consumer built with `pkg-config --cflags --libs zel2rgb`, their pictures of the sample chart
# against the program's; the installed Python module imported from there, where the module is
# built; and every form of the version (banner, header, CMake package, pkg-config, module, Debian)
# the banner's release as each ecosystem orders it.
#   installed_package_test.sh BUILD_DIR SOURCE_DIR CXX PYTHON|-
set -euo pipefail
build=$1 source=$2 cxx=$3 python=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zel-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# cmake --install writes its manifest into the build tree: `make uninstall` keeps reading the one
# of the user's own install.
manifest=$build/install_manifest.txt
[[ ! -f $manifest ]] || cp -p "$manifest" "$scratch/manifest"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
if [[ -f $scratch/manifest ]]; then mv "$scratch/manifest" "$manifest"; else rm -f "$manifest"; fi
cmake -S "$source/tests/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
cp "$source/samples/chart.raw" "$scratch/chart.raw"
"$scratch/consumer/consumer" "$scratch/chart.raw" "$source/samples/zel_flat.raw" "$scratch/consumer.png"
"$scratch/prefix/bin/zel2rgb" --batch --quiet --flat "$source/samples/zel_flat.raw" "$scratch/chart.raw" >/dev/null
cmp "$scratch/consumer.png" "$scratch/chart_rgb.png"
echo "consumer: the same PNG as the program"

pc=$(find "$scratch/prefix" -name zel2rgb.pc)
[[ -n $pc ]] || { echo "no zel2rgb.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046  # pkg-config's flags are words
"$cxx" -std=c++20 -o "$scratch/pc-consumer" "$source/tests/consumer/main.cpp" \
  $(pkg-config --cflags --libs zel2rgb)
"$scratch/pc-consumer" "$scratch/chart.raw" "$source/samples/zel_flat.raw" "$scratch/pc-consumer.png"
cmp "$scratch/pc-consumer.png" "$scratch/chart_rgb.png"
echo "pkg-config consumer: the same PNG as the program"

printf '#include <zel2rgb/zel2rgb.hpp>\n#include <cstdio>\nint main() { std::printf("%%s %%d.%%d\\n", %s); }\n' \
  'ZEL2RGB_VERSION_STRING, ZEL2RGB_VERSION_MAJOR, ZEL2RGB_VERSION_MINOR' >"$scratch/version.cpp"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$scratch/version" "$scratch/version.cpp" $(pkg-config --cflags zel2rgb)
banner=$("$scratch/prefix/bin/zel2rgb" --version | sed -n '1s/.* v//p')
release=${banner%%[a-z]*}  # 0.3 of 0.3b
letters=${banner#"$release"}
[[ -n $release && $letters =~ ^(a|b|rc)?$ ]] || { echo "banner's version: '$banner'" >&2; exit 1; }
package=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$(find "$scratch/prefix" -name zel2rgbConfigVersion.cmake)")
expect() {  # WHAT GOT WANTED
  [[ $2 == "$3" ]] || { echo "$1: '$2', not '$3'" >&2; exit 1; }
}
expect "header's macros" "$("$scratch/version")" "$banner $release"
expect "CMake package" "$package" "$release"
expect "pkg-config" "$(pkg-config --modversion zel2rgb)" "$release"
debian=$(cat "$build/package/debian-version")
expect "Debian" "$debian" "$release${letters:+~$letters}"
# A pre-release sorts before its release.
if [[ -n $letters ]]; then dpkg --compare-versions "$debian" lt "$release"; fi
if [[ $python != - ]]; then
  expect "module" "$(cd "$scratch" && PYTHONPATH="$scratch/prefix/lib/python3/dist-packages" "$python" -c \
    'import zel2rgb; print(zel2rgb.__version__)')" "$release${letters:+${letters}0}"
fi
echo "versions: $banner everywhere, as each ecosystem writes it"

# A package asked for a later minor version is not this one.
mkdir "$scratch/later"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(later LANGUAGES CXX)\nfind_package(zel2rgb 0.4 REQUIRED)\n' \
  >"$scratch/later/CMakeLists.txt"
if cmake -S "$scratch/later" -B "$scratch/later/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null 2>&1; then
  echo "find_package(zel2rgb 0.4) took version 0.3" >&2
  exit 1
fi

if [[ $python != - ]]; then
  shape=$(cd "$scratch" && PYTHONPATH="$scratch/prefix/lib/python3/dist-packages" "$python" -c \
    "import zel2rgb, numpy; print(zel2rgb.convert(numpy.zeros((480,640), numpy.uint8)).shape)")
  [[ $shape == "(480, 640, 3)" ]] || { echo "installed module: $shape" >&2; exit 1; }
  [[ -f $scratch/prefix/lib/python3/dist-packages/zel2rgb-stubs/__init__.pyi &&
     -f $scratch/prefix/lib/python3/dist-packages/zel2rgb-stubs/py.typed ]]
  echo "module: imported from the prefix"
fi
