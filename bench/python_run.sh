#!/usr/bin/env bash
# The Python module against the library and the batch, on a tmpfs, with frames made from
# photographs (python3-skimage, bench_frames series):
# - one frame: zel2rgb.convert against the library's own conversion to RGB (bench/library_rgb),
#   RUNS calls each, the median, in ROUNDS alternating rounds, on one thread and on the default;
# - FRAMES frames through a ThreadPoolExecutor of JOBS workers (threads=1 a frame) against
#   `zel2rgb --batch --jobs JOBS` over the same frame files, less its PNG share: bench/batch_floor
#   encoding the very pixels of its pictures on as many threads.
# Usage: bench/python_run.sh [BUILD_DIR]   (a build with ZEL_BUILD_BENCH=ON; default build-bench)
#   FRAMES (1000), JOBS (nproc), RUNS (200), ROUNDS (5); the interpreter: PYTHON (/usr/bin/python3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-bench}" && pwd)
frames=${FRAMES:-1000}
jobs=${JOBS:-$(nproc)}
runs=${RUNS:-200}
rounds=${ROUNDS:-5}
python=${PYTHON:-/usr/bin/python3}
[[ -f $build/python/module/zel2rgb.pyi ]] ||
  { echo "python_run.sh needs the module in $build (pybind11-dev, python3-numpy)" >&2; exit 1; }
export PYTHONPATH=$build/python/module
script=$PWD/bench/python_run.py

pictures=(astronaut chelsea coffee motorcycle_left motorcycle_right)
dir=$(mktemp -d /dev/shm/zel-python-run.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/frames" "$dir/rows"
cp "$build/zel2rgb" samples/zel_flat.raw "$dir/"
"$build/bench/bench_frames" series "$dir/frames" "$frames" "${pictures[@]}"
cd "$dir"
ls frames/*.raw >list
one=$(head -n1 list)

echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "One frame, median of $runs calls, $rounds rounds (us; threads=0: the default): library, module, module/library"
for threads in 1 0; do
  for ((round = 1; round <= rounds; ++round)); do
    library=$("$build/bench/library_rgb" "$one" zel_flat.raw "$threads" "$runs")
    module=$("$python" "$script" single "$one" zel_flat.raw "$threads" "$runs")
    echo "threads=$threads round $round: $library $module $(echo "$module / $library" | bc -l | cut -c1-5)"
  done
done

# The batch's pictures once, their pixels for the floor.
./zel2rgb --batch --quiet --jobs "$jobs" - <list >/dev/null
for png in frames/*_rgb.png; do
  "$build/bench/png_to_rgb" "$png" "rows/$(basename "$png" _rgb.png).rgb"
done
cp "$build/bench/batch_floor" .
# Wall time is at the mercy of a shared machine's load; CPU time (user and system, every thread)
# much less, so both are given: frames a second, and CPU milliseconds a frame.
echo "$frames frames, $jobs workers: frames/s and CPU ms a frame of the module's pool, the batch,"
echo "the floor (its PNG share), the batch less that share, and that as frames/s on $jobs CPUs"
measure() { /usr/bin/time -f "%e %U %S" -o timed "$@" >/dev/null; }
for ((round = 1; round <= rounds; ++round)); do
  read -r pool_fps pool_cpu < <("$python" "$script" pool zel_flat.raw "$jobs" $(cat list))
  measure ./zel2rgb --batch --quiet --jobs "$jobs" - <list
  read -r batch_wall batch_user batch_sys <timed
  measure ./batch_floor "$jobs" rows/*.rgb
  read -r floor_wall floor_user floor_sys <timed
  batch_cpu="($batch_user + $batch_sys)" floor_cpu="($floor_user + $floor_sys)"
  figures=$(printf '%s\n' "$frames / $batch_wall" "$batch_cpu * 1000 / $frames" \
    "$floor_cpu * 1000 / $frames" "($batch_cpu - $floor_cpu) * 1000 / $frames" \
    "$jobs * $frames / ($batch_cpu - $floor_cpu)" | bc -l | xargs printf '%.2f ')
  echo "round $round: pool $pool_fps fps, $pool_cpu ms; batch $figures(floor ${floor_wall} s)"
done
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
