#!/usr/bin/env bash
# The module as pip users take it, offline: a copy of the tree built by `python3 -m build --wheel
# --no-isolation` and the wheel installed into a venv over the system's packages, another copy
# installed by `pip install --no-build-isolation .`; each imported from outside the tree, its
# version and its picture of the sample chart against the module built here. mypy takes the
# wheel's stubs (a wrong use fails for its type, not for missing stubs) and stubtest finds them
# true to the module.
#   package_test.sh SOURCE_DIR MODULE_DIR PYTHON
set -euo pipefail
source=$1 module=$2 python=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zel-wheel.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# No index: everything comes from the system's packages, and pip asks nothing of the network.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH

copy() {  # DIR: the tree without its build directories, as a fresh clone has it
  mkdir -p "$1"
  tar -C "$source" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . | tar -C "$1" -xf -
}
fail() {
  echo "$*" >&2
  exit 1
}
# The sample chart with its gains, as the digest of the module's array: CHECKED_PYTHON [PYTHONPATH]
picture='
import hashlib, pathlib, sys, zel2rgb
samples = pathlib.Path(sys.argv[1]) / "samples"
rgb = zel2rgb.convert((samples / "chart.raw").read_bytes(),
                      zel2rgb.Gains.from_file(samples / "zel_flat.raw"))
print(zel2rgb.__version__, pathlib.Path(zel2rgb.__file__).parent, hashlib.sha256(rgb.tobytes()).hexdigest())
'
read -r version _ digest < <(cd "$scratch" && PYTHONPATH=$module "$python" -c "$picture" "$source")
[[ $digest =~ ^[0-9a-f]{64}$ ]] || fail "the module built here gave no picture"
check_venv() {  # VENV WHAT
  read -r got_version place got_digest < <(cd "$scratch" && "$1/bin/python" -c "$picture" "$source")
  [[ $place == "$1"/lib/* ]] || fail "$2: zel2rgb imported from $place, not the venv"
  [[ $got_version == "$version" ]] || fail "$2: version $got_version, the module built here's $version"
  [[ $got_digest == "$digest" ]] || fail "$2: another picture of the chart than the module built here"
}

copy "$scratch/wheel-tree"
(cd "$scratch/wheel-tree" && "$python" -m build --wheel --no-isolation --outdir "$scratch/dist") \
  >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "python3 -m build failed"; }
wheel=$(echo "$scratch"/dist/zel2rgb-"$version"-*.whl)
[[ -f $wheel ]] || fail "no wheel of version $version: $(ls "$scratch/dist")"
"$python" -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install -q "$wheel"
check_venv "$scratch/venv" "the wheel"
echo "wheel: $(basename "$wheel") installed, the same picture"

# The stubs in use: a sound client passes --strict; a wrong one fails for its types.
printf 'import zel2rgb\nimport numpy\nrgb = zel2rgb.convert(numpy.zeros((480, 640), numpy.uint8), threads=1)\nprint(rgb.shape, zel2rgb.__version__)\n' \
  >"$scratch/client.py"
printf 'import zel2rgb\nwidth: str = zel2rgb.WIDTH\n' >"$scratch/wrong.py"
(cd "$scratch" && "$scratch/venv/bin/python" -m mypy --strict --no-incremental client.py) >/dev/null ||
  fail "mypy refused a sound client: $(cd "$scratch" && "$scratch/venv/bin/python" -m mypy --strict --no-incremental client.py)"
refusal=$(cd "$scratch" && "$scratch/venv/bin/python" -m mypy --no-incremental wrong.py) &&
  fail "mypy took a str assigned an int"
[[ $refusal == *'Incompatible types in assignment (expression has type "int", variable has type "str")'* ]] ||
  fail "mypy refused the wrong client for another reason: $refusal"
(cd "$scratch" && "$scratch/venv/bin/python" -m mypy.stubtest --allowlist "$source/python/stubtest-allowlist.txt" zel2rgb) \
  >"$scratch/stubtest.log" 2>&1 || { cat "$scratch/stubtest.log" >&2; fail "stubtest found the stubs untrue"; }
echo "stubs: mypy and stubtest take them"

copy "$scratch/pip-tree"
"$python" -m venv --system-site-packages "$scratch/pip-venv"
(cd "$scratch/pip-tree" && "$scratch/pip-venv/bin/pip" install -q --no-build-isolation .) \
  >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log" >&2; fail "pip install . failed"; }
check_venv "$scratch/pip-venv" "pip install ."
echo "pip install .: the same picture"
