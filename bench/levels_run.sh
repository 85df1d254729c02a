#!/usr/bin/env bash
# The PNG compression levels on natural frames, on a tmpfs: FRAMES frames from photographs
# (bench_frames series, as batch_run.sh makes them). For each level, interleaved over ROUNDS
# rounds: the CPU a frame of `zel2rgb --batch --jobs 1` on one CPU, the frames a second of a batch
# at all CPUs and under `taskset -c 0,1` with two jobs, and the bytes; against the default level
# and against OpenCV's edge-aware demosaic with cv2.imwrite's defaults on the same frames, file to
# file on one thread (bench/opencv_peer.py). Every level's pictures are checked to hold the
# default's pixels.
# Usage: bench/levels_run.sh [BUILD_DIR]   (default build-bench)   FRAMES (200), ROUNDS (3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
frames=${FRAMES:-200}
rounds=${ROUNDS:-3}
build=$(cd "$build" && pwd)
cpus=$(nproc)
levels=(default fast fastest small)
pictures=(astronaut chelsea coffee motorcycle_left motorcycle_right)
for tool in hyperfine taskset /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "levels_run.sh needs $tool (make bench installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import cv2, PIL' 2>/dev/null ||
  { echo "levels_run.sh needs python3-opencv and python3-pil" >&2; exit 1; }

dir=$(mktemp -d /dev/shm/zel-levels-run.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/frames" "$dir/cv"
cp "$build/zel2rgb" samples/zel_flat.raw "$dir/"
"$build/bench/bench_frames" series "$dir/frames" "$frames" "${pictures[@]}"
cd "$dir"
ls frames/*.raw >list

# Each level's pictures once, in a folder of its own: their bytes, and their pixels the default's.
for level in "${levels[@]}"; do
  mkdir "$level"
  ./zel2rgb --batch --compression "$level" --out "$level" --quiet - <list >/dev/null
  cat "$level"/*.png | wc -c >"$level.bytes"
done
/usr/bin/python3 - "${levels[@]}" <<'PY'
import os, sys
import numpy
from PIL import Image
levels = sys.argv[1:]
for name in sorted(os.listdir("default")):
    expected = numpy.asarray(Image.open(os.path.join("default", name)))
    for level in levels[1:]:
        if not numpy.array_equal(numpy.asarray(Image.open(os.path.join(level, name))), expected):
            sys.exit(f"{level}/{name}: not the default's pixels")
PY

: >times.csv
for ((round = 1; round <= rounds; ++round)); do
  for level in "${levels[@]}"; do
    hyperfine --warmup 1 --runs 2 --style basic --export-csv round.csv \
      -n "one_$level" "taskset -c 0 ./zel2rgb --batch --jobs 1 --compression $level --quiet --out $level - <list >/dev/null" \
      -n "all_$level" "./zel2rgb --batch --jobs $cpus --compression $level --quiet --out $level - <list >/dev/null" \
      -n "two_$level" "taskset -c 0,1 ./zel2rgb --batch --jobs 2 --compression $level --quiet --out $level - <list >/dev/null" \
      >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; exit 1; }
    tail -n +2 round.csv >>times.csv
  done
  for run in 1 2; do taskset -c 0 /usr/bin/python3 "$root/bench/opencv_peer.py" cv $(cat list) >>opencv.txt; done
done
median() {
  awk -F, -v name="$1" -v column="$2" '$1 == name { print column == "cpu" ? $5 + $6 : $column }' times.csv |
    sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
cv_cpu=$(awk '{ print $1 }' opencv.txt | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
cv_bytes=$(awk 'NR == 1 { print $2 }' opencv.txt)

{
  for level in "${levels[@]}"; do
    echo "$level $(median "one_$level" cpu) $(median "all_$level" 4) $(median "two_$level" 4) $(cat "$level.bytes")"
  done
} >levels.txt
cat levels.txt opencv.txt >&2
awk -v n="$frames" -v cpus="$cpus" -v r="$rounds" -v cvc="$cv_cpu" -v cvb="$cv_bytes" '
  { level[NR] = $1; one[NR] = $2; all[NR] = $3; two[NR] = $4; bytes[NR] = $5 }
  END {
    printf "\nPNG compression levels, %d frames from photographs on a tmpfs (%d rounds, interleaved):\n", n, r
    printf "  %-8s %14s %12s %12s %10s %10s\n", "level", "CPU a frame", "fps at " cpus, "fps at 2", "KiB/frame", "bytes"
    for (i = 1; i <= NR; ++i)
      printf "  %-8s %10.2f ms %12.1f %12.1f %10.1f %9.4fx\n", level[i], one[i] * 1000 / n, n / all[i], n / two[i], bytes[i] / n / 1024, bytes[i] / bytes[1]
    printf "  %-8s %10.2f ms %12s %12s %10.1f %9.4fx   (OpenCV edge-aware + cv2.imwrite, 1 thread)\n", "opencv", cvc * 1000 / n, "-", "-", cvb / n / 1024, cvb / bytes[1]
    printf "Targets:\n"
    printf "  fast:    CPU %.3fx the default (<= 0.20: %s), bytes %.4fx (<= 1.005: %s)\n", one[2] / one[1], (one[2] / one[1] <= 0.20 ? "met" : "NOT met"), bytes[2] / bytes[1], (bytes[2] / bytes[1] <= 1.005 ? "met" : "NOT met")
    printf "  fastest: CPU %.2f ms against OpenCV'"'"'s %.2f ms (<=: %s), bytes %.4fx (<= 1.06: %s)\n", one[3] * 1000 / n, cvc * 1000 / n, (one[3] <= cvc ? "met" : "NOT met"), bytes[3] / bytes[1], (bytes[3] / bytes[1] <= 1.06 ? "met" : "NOT met")
    printf "  small:   bytes %.4fx (<= 0.975: %s) at %.2fx the CPU (<= 2: %s)\n", bytes[4] / bytes[1], (bytes[4] / bytes[1] <= 0.975 ? "met" : "NOT met"), one[4] / one[1], (one[4] / one[1] <= 2 ? "met" : "NOT met")
    printf "  batch at %d jobs, fastest: %.2fx the default'"'"'s frames a second (>= 8: %s); at two CPUs %.1f frames a second (>= 100: %s)\n", cpus, all[1] / all[3], (all[1] / all[3] >= 8 ? "met" : "NOT met"), n / two[3], (n / two[3] >= 100 ? "met" : "NOT met")
  }' levels.txt
