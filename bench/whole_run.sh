#!/usr/bin/env bash
# Whole processes, start to exit, on a tmpfs: the converter on the sample frame with its gain file
# beside it, and the floor program encoding the very pixels the converter wrote. Prints both
# medians, their ratio, and the peak resident memory of each.
# Usage: bench/whole_run.sh [BUILD_DIR]   (a build with ZEL_BUILD_BENCH=ON; default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${RUNS:-200}

for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "whole_run.sh needs $tool (make bench installs it)" >&2; exit 1; }
done

mounted=""
if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  dir=$(mktemp -d /dev/shm/zel-whole-run.XXXXXX)
else
  dir=$(mktemp -d)
  mount -t tmpfs -o size=64m tmpfs "$dir"
  mounted=$dir
fi
cleanup() {
  if [[ -n $mounted ]]; then umount "$mounted"; fi
  rm -rf "$dir"
}
trap cleanup EXIT

cp "$build/zel2rgb" "$build/bench/png_floor" "$dir/"
cp samples/chart.raw samples/zel_flat.raw "$dir/"
cd "$dir"
./zel2rgb chart.raw >/dev/null
"$OLDPWD/$build/bench/png_to_rgb" chart_rgb.png chart.rgb
./png_floor chart.rgb floor.png
cmp -s chart_rgb.png floor.png || { echo "the floor program does not write the converter's PNG" >&2; exit 1; }

# Alternating rounds, so that a busy spell of the machine falls on both programs alike. The
# figures: the median of the rounds' medians, and the best single run. hyperfine's advice about
# outliers is noise here; its errors are not.
rounds=5
: >times.csv
for ((round = 1; round <= rounds; ++round)); do
  hyperfine -N --warmup 5 --runs "$((runs / rounds))" --style basic --export-csv round.csv \
    -n zel2rgb './zel2rgb chart.raw' -n png_floor './png_floor chart.rgb floor.png' \
    >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; exit 1; }
  tail -n +2 round.csv >>times.csv
done
# CSV columns: command, mean, stddev, median, user, system, min, max (seconds).
summary() {
  awk -F, -v name="$1" -v column="$2" '$1 == name { print $column }' times.csv | sort -g |
    awk -v pick="$3" '{ v[NR] = $1 } END { print pick == "median" ? v[int((NR + 1) / 2)] : v[1] }'
}
medians=("$(summary zel2rgb 4 median)" "$(summary png_floor 4 median)")
bests=("$(summary zel2rgb 7 min)" "$(summary png_floor 7 min)")

peak_kib() {
  local peak=0 kib
  for _ in 1 2 3 4 5; do
    kib=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
    ((kib > peak)) && peak=$kib
  done
  echo "$peak"
}
rss_converter=$(peak_kib ./zel2rgb chart.raw)
rss_floor=$(peak_kib ./png_floor chart.rgb floor.png)

awk -v c="${medians[0]}" -v f="${medians[1]}" -v cb="${bests[0]}" -v fb="${bests[1]}" \
    -v rc="$rss_converter" -v rf="$rss_floor" -v runs="$runs" -v rounds="$rounds" \
    -v cores="$(nproc)" 'BEGIN {
  printf "\nWhole process on a tmpfs (%d runs each in %d alternating rounds, %d cores):\n", runs, rounds, cores
  printf "  zel2rgb chart.raw        median %8.2f ms   best %8.2f ms\n", c * 1000, cb * 1000
  printf "  png_floor (same pixels)  median %8.2f ms   best %8.2f ms\n", f * 1000, fb * 1000
  printf "  zel2rgb / floor program  %8.3fx median %8.3fx best  (target <= 1.05x: %s)\n", c / f, cb / fb,
         c / f <= 1.05 ? "met" : "NOT met"
  printf "Peak resident memory (largest of 5 runs, /usr/bin/time -v):\n"
  printf "  zel2rgb %8.2f MiB, png_floor %8.2f MiB, difference %6.2f MiB  (target <= 12 MiB: %s)\n",
         rc / 1024, rf / 1024, (rc - rf) / 1024, (rc - rf) / 1024 <= 12 ? "met" : "NOT met"
}'
