#!/usr/bin/env bash
# Builds zel2rgb.exe and zelflat.exe for 64-bit and 32-bit Windows with mingw-w64 and runs their
# tests under wine. Installs the missing Debian packages (adding the i386 architecture for
# wine32), builds libpng, libdeflate, libtiff and CFITSIO (from Debian's source packages) and
# GoogleTest for each architecture once into build-winNN/deps/, checks that libtiff and CFITSIO
# work under wine, then configures, builds and tests build-win64/ and build-win32/, and packs the
# release archives zel2rgb-VERSION-win64.zip and -win32.zip, checked under wine.
#   scripts/windows.sh [64|32 ...]    (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

step_start=0
step() {
  step_end
  step_name=$*
  step_start=$(date +%s)
  echo "== windows: $step_name ($(date +%T))"
}
step_end() {
  if [[ $step_start -ne 0 ]]; then
    echo "== windows: $step_name took $(($(date +%s) - step_start)) s"
  fi
  step_start=0
}

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}

install_packages() {
  local packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev
                  wine wine64 wine32:i386 cmake ninja-build make pkg-config zip unzip
                  python3-tifffile python3-astropy)
  local missing=() p
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing missing packages: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  # wine32:i386 brings i386 copies of many libraries and upgrades their amd64 twins to match.
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}


# A Debian source package (the newest of the release, its security updates included, as the
# Linux build's libraries are; with Debian's patches) into DIR/source, fetched through an apt
# configuration of its own: deb-src entries, private lists and caches, so that the system's
# sources are never edited. MARK is a file the unpacked source holds.
fetch_debian_source() {
  local dir=$1 package=$2 mark=$3
  [[ -f $dir/source/$mark ]] && return 0
  local apt=$dir/apt
  rm -rf "$apt" "$dir/source" "$dir/fetch"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$dir/fetch"
  local signed="[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
  {
    echo "deb-src $signed http://deb.debian.org/debian bookworm main"
    echo "deb-src $signed http://deb.debian.org/debian bookworm-updates main"
    echo "deb-src $signed http://deb.debian.org/debian-security bookworm-security main"
  } >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d"
              -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root
              -o Debug::NoLocking=1)
  apt-get "${opts[@]}" update -qq
  (cd "$dir/fetch" && apt-get "${opts[@]}" source -qq "$package" >/dev/null)
  local extracted
  extracted=$(find "$dir/fetch" -mindepth 1 -maxdepth 1 -type d -name "$package-*")
  mv "$extracted" "$dir/source"
  rm -rf "$dir/fetch" "$apt"
}

# A CMake project's static Release build with the architecture's TOOLCHAIN, from SOURCE into
# DEPS/prefix, through the build tree DEPS/NAME/build; the remaining arguments are its options.
cmake_into_prefix() {
  local toolchain=$1 deps=$2 name=$3 source=$4
  shift 4
  cmake -S "$source" -B "$deps/$name/build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps/prefix" "$@" >/dev/null
  cmake --build "$deps/$name/build" >/dev/null
  cmake --install "$deps/$name/build" >/dev/null
}

# libpng, static, against the mingw zlib, into DEPS/prefix.
build_libpng() {
  local toolchain=$1 deps=$2
  [[ -f $deps/prefix/lib/libpng16.a ]] && return 0
  fetch_debian_source "$deps/libpng" libpng1.6 CMakeLists.txt
  cmake_into_prefix "$toolchain" "$deps" libpng "$deps/libpng/source" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

# libdeflate, static, into DEPS/prefix: its library sources compiled as its own Makefile
# compiles them (this version has no CMake build), with the architecture's mingw gcc.
build_libdeflate() {
  local triple=$1 deps=$2
  [[ -f $deps/prefix/lib/libdeflate.a ]] && return 0
  fetch_debian_source "$deps/libdeflate" libdeflate libdeflate.h
  local source=$deps/libdeflate/source objects=$deps/libdeflate/objects file
  rm -rf "$objects"
  mkdir -p "$objects" "$deps/prefix/lib" "$deps/prefix/include"
  for file in "$source"/lib/*.c "$source"/lib/*/*.c; do
    "$triple-gcc" -O2 -fomit-frame-pointer -std=c99 -DNDEBUG -I"$source" -c "$file" \
      -o "$objects/$(basename "$(dirname "$file")")_$(basename "$file" .c).o"
  done
  "$triple-ar" rcs "$deps/prefix/lib/libdeflate.a" "$objects"/*.o
  cp "$source/libdeflate.h" "$deps/prefix/include/"
}

# libtiff, static, into DEPS/prefix: the library alone, with Deflate through the mingw zlib and
# the codecs that need no other library; every codec found by looking around is switched off by
# name, so that the libraries in the prefix never decide what it links against.
build_libtiff() {
  local toolchain=$1 deps=$2
  [[ -f $deps/prefix/lib/libtiff.a ]] && return 0
  fetch_debian_source "$deps/libtiff" tiff libtiff/tiffio.h
  cmake_into_prefix "$toolchain" "$deps" libtiff "$deps/libtiff/source" \
    -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dtiff-opengl=OFF -Dcxx=OFF -Dzlib=ON -Dlibdeflate=OFF -Dpixarlog=OFF -Djpeg=OFF \
    -Dold-jpeg=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF
}

# CFITSIO, static and thread-safe (as Debian builds it), against the mingw zlib, into DEPS/prefix;
# no curl, no bzip2, and (no sockets found) no network drivers. Its Fortran wrappers are written
# for the cfortran.h Debian ships apart: that header, from Debian's cfortran source, replaces the
# older copy in the unpacked tree.
build_cfitsio() {
  local toolchain=$1 deps=$2
  [[ -f $deps/prefix/lib/libcfitsio.a ]] && return 0
  fetch_debian_source "$deps/cfortran" cfortran cfortran.h
  fetch_debian_source "$deps/cfitsio" cfitsio fitsio.h
  cp "$deps/cfortran/source/cfortran.h" "$deps/cfitsio/source/cfortran.h"
  cmake_into_prefix "$toolchain" "$deps" cfitsio "$deps/cfitsio/source" \
    -DBUILD_SHARED_LIBS=OFF -DUSE_PTHREADS=ON -DUSE_CURL=OFF -DUSE_BZIP2=OFF -DTESTS=OFF -DUTILS=OFF
}

# GoogleTest from Debian's googletest sources, into DEPS/prefix.
build_gtest() {
  local toolchain=$1 deps=$2
  [[ -f $deps/prefix/lib/libgtest.a ]] && return 0
  cmake_into_prefix "$toolchain" "$deps" googletest /usr/src/googletest -DBUILD_GMOCK=OFF
}

# The build tree's wine prefix with its server started detached and persistent: a server started
# by the first test would hold ctest's output pipe, making every test wait for it.
servers=()
start_wine() {
  local build=$1 winearch=$2
  local run=("$root/cmake/wine-run.sh" "$root/$build/wine" "$winearch")
  WINEPREFIX=$root/$build/wine WINEARCH=$winearch setsid wineserver -p </dev/null >/dev/null 2>&1 &
  servers+=("$root/$build/wine")
  "${run[@]}" cmd /c exit </dev/null >/dev/null 2>&1
}
stop_wine() {
  local prefix
  for prefix in "${servers[@]}"; do WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; done
}
trap stop_wine EXIT

# The programs must need no DLL beyond those every Windows has.
check_imports() {
  local exe=$1 triple=$2 dlls
  dlls=$("$triple-objdump" -p "$exe" | sed -n 's/^\tDLL Name: //p' | sort | tr '\n' ' ')
  if [[ $dlls != "KERNEL32.dll msvcrt.dll " ]]; then
    echo "$exe needs DLLs: $dlls" >&2
    return 1
  fi
}

# A wine that runs nothing (one without its 32-bit part, a stand-in) ends with status 0 and
# prints nothing, which the tests that look at a status alone would take for a pass: before any
# test, the program must print its own banner.
check_wine_runs() {
  local build=$1 winearch=$2 banner
  banner=$("$root/cmake/wine-run.sh" "$root/$build/wine" "$winearch" "$root/$build/zel2rgb.exe" --version || true)
  if [[ $banner != "KAV ZEL RAW to RGB conversion tool v"* ]]; then
    echo "wine ran $build/zel2rgb.exe --version, which printed '$banner': wine runs nothing here" >&2
    return 1
  fi
}

# Under a wine without its 32-bit part a Windows program prints nothing and ends with status 0:
# a run that passed no test, or whose tests printed nothing, is a failure.
check_tests_ran() {
  local log=$1 passed
  passed=$(grep -c ' Passed ' "$log" || true)
  echo "tests passed: $passed"
  if [[ $passed -eq 0 ]]; then
    echo "no test passed in $log" >&2
    return 1
  fi
}

# The Windows programs against the Linux ones on the same files: every PNG byte for byte (the
# sample chart with and without its gain file, a chart without vignetting, the fuzz seeds that
# convert), the gain file zelflat computes, the master dark zeldark computes, and the console of
# both programs (with CR LF); the TIFF and FITS pictures (8 and 16 bits, with the gain file
# beside the program, one named, none, and a dark) by their pixels, tags and header cards, their
# dates pinned by SOURCE_DATE_EPOCH (tests/windows/same_pictures.py, with Debian's python3 and
# its tifffile and astropy), and byte for byte where their tags and cards name no folder.
compare_with_linux() {
  local build=$1 winearch=$2
  local run=("$root/cmake/wine-run.sh" "$root/$build/wine" "$winearch")
  local scratch=$root/$build/compare side
  rm -rf "$scratch"
  for side in linux windows; do
    local dir=$scratch/$side exe=""
    [[ $side == windows ]] && exe=.exe
    local bin=$root/build
    [[ $side == windows ]] && bin=$root/$build
    local launch=()
    [[ $side == windows ]] && launch=("${run[@]}")
    mkdir -p "$dir/bin" "$dir/bare" "$dir/pngs"
    cp "$bin/zel2rgb$exe" "$bin/zelflat$exe" "$bin/zeldark$exe" "$dir/bin/"
    cp "$bin/zel2rgb$exe" "$dir/bare/"
    cp samples/zel_flat.raw "$dir/bin/"
    cp samples/chart.raw "$dir/chart.raw"
    cp samples/chart.raw "$dir/bare.raw"
    "$root/build/zelchart" chart "$dir/plain.raw"
    # The TIFF's DateTime and the FITS DATE of both sides: the same moment.
    (cd "$dir" && export SOURCE_DATE_EPOCH=1767225600 &&
      "${launch[@]}" bin/zel2rgb$exe chart.raw >chart.console &&
      "${launch[@]}" bin/zel2rgb$exe plain.raw >/dev/null &&
      "${launch[@]}" bare/zel2rgb$exe bare.raw >/dev/null &&
      for level in fast fastest small; do
        mkdir "$level" "$level-16" &&
          "${launch[@]}" bin/zel2rgb$exe --batch --compression $level --out $level chart.raw >/dev/null &&
          "${launch[@]}" bin/zel2rgb$exe --batch --compression=$level --depth 16 --out $level-16 chart.raw >/dev/null ||
          exit 1
      done &&
      "${launch[@]}" bin/zelflat$exe --balance flat.raw chart.raw plain.raw >zelflat.console &&
      "${launch[@]}" bin/zeldark$exe dark.raw plain.raw >/dev/null &&
      for format in tiff fits; do
        mkdir "$format" "$format-16" "$format-named" "$format-bare" "$format-dark" &&
          "${launch[@]}" bin/zel2rgb$exe --batch --format $format --out $format chart.raw >/dev/null &&
          "${launch[@]}" bin/zel2rgb$exe --batch --format=$format --depth 16 --out $format-16 chart.raw >/dev/null &&
          "${launch[@]}" bin/zel2rgb$exe --batch --format $format --flat flat.raw --out $format-named chart.raw >/dev/null &&
          "${launch[@]}" bare/zel2rgb$exe --batch --format $format --out $format-bare bare.raw >/dev/null &&
          "${launch[@]}" bare/zel2rgb$exe --batch --format $format --depth 16 --dark dark.raw --out $format-dark bare.raw >/dev/null ||
          exit 1
      done &&
      "${launch[@]}" "$bin/fuzz/convert_fuzz_replay$exe" --pngs pngs "$root/fuzz/corpus" >/dev/null)
  done
  local lin=$scratch/linux win=$scratch/windows compared=0 file seeds
  seeds=$(cd "$lin" && ls pngs/*.png)
  local levels="fast/chart_rgb.png fastest/chart_rgb.png small/chart_rgb.png fast-16/chart_rgb.png"
  levels+=" fastest-16/chart_rgb.png small-16/chart_rgb.png"
  for file in chart_rgb.png plain_rgb.png bare_rgb.png flat.raw dark.raw $levels $seeds; do
    [[ -f $lin/$file ]] || { echo "no $file from the Linux build" >&2; return 1; }
    cmp "$lin/$file" "$win/$file"
    compared=$((compared + 1))
  done
  for file in chart.console zelflat.console; do
    cmp <(perl -pe 's/\n/\r\n/' "$lin/$file") "$win/$file"
  done
  echo "identical: $compared files and the console of zel2rgb and zelflat"
  local pictures=() format ext
  for format in tiff:tif fits:fits; do
    ext=${format#*:} format=${format%:*}
    pictures+=("$format/chart_rgb.$ext" "$format-16/chart_rgb.$ext" "$format-named/chart_rgb.$ext"
               "$format-bare/bare_rgb.$ext" "$format-dark/bare_rgb.$ext")
  done
  /usr/bin/python3 "$root/tests/windows/same_pictures.py" "$lin" "$win" "${pictures[@]}"
  # Where no tag or card names a folder, the picture is the same file.
  for file in tiff-named/chart_rgb.tif tiff-bare/bare_rgb.tif tiff-dark/bare_rgb.tif \
              fits-named/chart_rgb.fits fits-bare/bare_rgb.fits fits-dark/bare_rgb.fits; do
    cmp "$lin/$file" "$win/$file"
  done
  echo "identical: the 6 TIFF and FITS pictures that name no folder"
}

# zel2rgb-VERSION-winNN.zip at the top of the clone: one folder of that name holding the programs
# the install rules install, README.txt and LICENSE.txt with CR LF, under docs/ the pages that
# README.txt links to (the .md files of docs/, with CR LF), and under samples/ the sample
# chart with the gain file of its synthetic lens, kept away from the programs, where it would
# correct every other lens's frames wrongly. Checked by unpacking it and running its programs
# under wine: the chart with its gains gives the Linux build's picture byte for byte.
make_zip() {
  local build=$1 winearch=$2 bits=$3
  local run=("$root/cmake/wine-run.sh" "$root/$build/wine" "$winearch")
  local version name stage scratch
  version=$("$root/build/zel2rgb" --version | sed -n 's/.* v\([0-9][0-9a-z.]*\)$/\1/p')
  name=zel2rgb-$version-win$bits
  stage=$root/$build/release
  rm -rf "$stage" "$root/$name.zip"
  cmake --install "$build" --prefix "$stage/install" --strip >/dev/null
  mkdir -p "$stage/$name/samples" "$stage/$name/docs"
  cp "$stage"/install/bin/*.exe "$stage/$name/"
  perl -pe 's/\n/\r\n/' README.md >"$stage/$name/README.txt"
  perl -pe 's/\n/\r\n/' LICENSE >"$stage/$name/LICENSE.txt"
  local page
  for page in docs/*.md; do perl -pe 's/\n/\r\n/' "$page" >"$stage/$name/$page"; done
  cp samples/chart.raw samples/zel_flat.raw "$stage/$name/samples/"
  (cd "$stage" && zip -q -X -r "$root/$name.zip" "$name")

  scratch=$stage/check
  mkdir "$scratch"
  (cd "$scratch" && unzip -q "$root/$name.zip")
  local unpacked=$scratch/$name expected
  [[ ! -e $unpacked/zel_flat.raw ]] || { echo "$name.zip: a gain file beside the programs" >&2; return 1; }
  [[ -f $unpacked/docs/single-run.md ]] || { echo "$name.zip: no docs/ for README.txt's links" >&2; return 1; }
  mkdir "$scratch/linux"
  cp samples/chart.raw "$scratch/linux/"
  (cd "$scratch/linux" && "$root/build/zel2rgb" --batch --flat "$root/samples/zel_flat.raw" chart.raw >/dev/null)
  (cd "$unpacked" &&
    "${run[@]}" zel2rgb.exe --batch --flat samples/zel_flat.raw samples/chart.raw >"$scratch/console")
  expected=$(printf 'KAV ZEL RAW to RGB conversion tool v%s\r\n\r\nsamples/chart.raw -> samples/chart_rgb.png : Done!\r\n1 frame: 1 converted, 0 failed\r\n' "$version")
  if [[ $(cat "$scratch/console") != "$expected" ]]; then
    echo "$name.zip: zel2rgb.exe printed:" >&2
    cat -A "$scratch/console" >&2
    return 1
  fi
  cmp "$unpacked/samples/chart_rgb.png" "$scratch/linux/chart_rgb.png"
  # Every program of the archive runs: its help as the Linux build's, with CR LF.
  local exe program
  for exe in "$unpacked"/*.exe; do
    program=$(basename "$exe" .exe)
    (cd "$unpacked" && "${run[@]}" "$program.exe" --help >"$scratch/$program.help")
    cmp <("$root/build/$program" --help | perl -pe 's/\n/\r\n/') "$scratch/$program.help"
  done
  echo "$name.zip: $(unzip -Z1 "$root/$name.zip" | grep -vc '/$') files; the sample converts as on Linux"
}

build_arch() {
  local bits=$1 triple winearch
  case $bits in
    64) triple=x86_64-w64-mingw32 winearch=win64 ;;
    32) triple=i686-w64-mingw32 winearch=win32 ;;
    *) echo "unknown architecture: $bits (64 or 32)" >&2; exit 2 ;;
  esac
  local build=build-win$bits
  local toolchain=$root/cmake/mingw-w64-${triple%%-*}.cmake deps=$root/$build/deps

  step "win$bits: libpng"
  build_libpng "$toolchain" "$deps"
  step "win$bits: libdeflate"
  build_libdeflate "$triple" "$deps"
  step "win$bits: libtiff"
  build_libtiff "$toolchain" "$deps"
  step "win$bits: CFITSIO"
  build_cfitsio "$toolchain" "$deps"
  step "win$bits: googletest"
  build_gtest "$toolchain" "$deps"
  step "win$bits: wine prefix and server"
  start_wine "$build" "$winearch"
  step "win$bits: configure and build"
  [[ -f $build/build.ninja ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$deps/prefix" >/dev/null
  cmake --build "$build"
  local program
  for program in zel2rgb zelflat zeldark; do check_imports "$build/$program.exe" "$triple"; done
  check_wine_runs "$build" "$winearch"
  step "win$bits: tests under wine"
  (cd "$build" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$(nproc)") | tee "$build/ctest.log"
  check_tests_ran "$build/ctest.log"
  step "win$bits: the same bytes as the Linux build"
  compare_with_linux "$build" "$winearch"
  step "win$bits: release archive"
  make_zip "$build" "$winearch" "$bits"
  step_end
}

# The fault-injection build, 64-bit, with the runs of the program and the fault table (the
# stages' own tests ran above); it shares build-win64's libraries and wine prefix.
build_fault() {
  local toolchain=$root/cmake/mingw-w64-x86_64.cmake deps=$root/build-win64/deps build=build-win64-fault
  step "win64: fault injection build"
  [[ -f $build/build.ninja ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_FAULT_INJECTION=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$deps/prefix" \
    -DZEL_WINEPREFIX="$root/build-win64/wine" >/dev/null
  cmake --build "$build"
  step "win64: fault table and program runs under wine"
  (cd "$build" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$(nproc)" \
    -R 'Fault|Terminated|Signalled|Converter|OddInput|FullDisk|Windows|ProgramBeside') | tee "$build/ctest.log"
  check_tests_ran "$build/ctest.log"
  step_end
}

arches=("$@")
[[ ${#arches[@]} -gt 0 ]] || arches=(64 32)

step "packages"
install_packages
step "the Linux build to compare with"
make -s build
for bits in "${arches[@]}"; do build_arch "$bits"; done
# The fault build is 64-bit only; a run of the 32-bit side alone still ends with its own status.
if [[ " ${arches[*]} " == *" 64 "* ]]; then build_fault; fi
