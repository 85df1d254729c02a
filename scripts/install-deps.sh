#!/usr/bin/env bash
# Makes sure the build dependencies are present. On Debian or Ubuntu it installs the missing
# packages with apt-get (as root, or through sudo; without either it names them and fails);
# elsewhere it says what to install. With everything present it does
# nothing. Extra package names on the command line are checked and installed the same way;
# `--programs` first leaves out GoogleTest and pngcheck, which only the tests need.
set -euo pipefail

# tifffile and astropy read back the TIFF and FITS pictures in the tests.
tests=(libgtest-dev pngcheck python3-tifffile python3-astropy)
if [[ ${1-} == --programs ]]; then
  tests=()
  shift
fi
packages=(cmake ninja-build g++ make libpng-dev zlib1g-dev libdeflate-dev libtiff-dev libcfitsio-dev
          "${tests[@]}" pkg-config "$@")

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  missing=()
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && exit 0
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Missing packages: ${missing[*]}." >&2
      echo "Installing them needs root: run 'apt-get install ${missing[*]}' as root," \
           "or scripts/install-deps.sh as root." >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "Installing missing build dependencies: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  exit 0
fi

need=()
command -v cmake >/dev/null 2>&1 || need+=("CMake 3.25 or later")
command -v ninja >/dev/null 2>&1 || need+=("Ninja")
command -v c++ >/dev/null 2>&1 || need+=("a C++20 compiler (g++ 12 or clang++ 14)")
if [[ ${#need[@]} -gt 0 ]]; then
  echo "This system has no apt-get; please install: ${need[*]}," \
       "and the development files of libpng, zlib, libdeflate, libtiff, CFITSIO and GoogleTest." >&2
  exit 1
fi
