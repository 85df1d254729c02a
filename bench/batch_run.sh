#!/usr/bin/env bash
# A batch against its floor and against single runs under xargs, on a tmpfs: FRAMES frames made
# from photographs (scikit-image's sample pictures, Debian's python3-skimage, each frame another
# view through the sample lens: bench_frames series), converted by `zel2rgb --batch` on JOBS
# workers; the floor encodes the very pixels of those PNGs with libpng's defaults on as many
# threads (bench/batch_floor). Then the peak resident memory of a batch of NAMES names read from
# standard input.
# Usage: bench/batch_run.sh [BUILD_DIR]   (a build with ZEL_BUILD_BENCH=ON; default build-bench)
#   FRAMES (200), JOBS (nproc), ROUNDS (5), NAMES (10000), NAMES_FROM (flat: a grey frame, cheap
#   to encode; photo: the photographs' frames)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
frames=${FRAMES:-200}
jobs=${JOBS:-$(nproc)}
rounds=${ROUNDS:-5}
names=${NAMES:-10000}
names_from=${NAMES_FROM:-flat}
build=$(cd "$build" && pwd)

for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "batch_run.sh needs $tool (make bench installs it)" >&2; exit 1; }
done

# The photographs of python3-skimage, which make bench installs.
pictures=(astronaut chelsea coffee motorcycle_left motorcycle_right)
for p in "${pictures[@]}"; do
  [[ -f /usr/lib/python3/dist-packages/skimage/data/$p.png ]] ||
    { echo "batch_run.sh needs python3-skimage's $p.png (make bench installs it)" >&2; exit 1; }
done

dir=$(mktemp -d /dev/shm/zel-batch-run.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/frames" "$dir/rows" "$dir/many"
cp "$build/zel2rgb" "$build/bench/batch_floor" samples/zel_flat.raw "$dir/"
"$build/bench/bench_frames" series "$dir/frames" "$frames" "${pictures[@]}"
cd "$dir"
ls frames/*.raw >list

# The converter's PNGs once, their pixels for the floor, and the floor's PNGs checked against them.
./zel2rgb --batch --quiet - <list >first.out || { cat first.out >&2; exit 1; }
for png in frames/*_rgb.png; do
  base=$(basename "$png" _rgb.png)
  "$build/bench/png_to_rgb" "$png" "rows/$base.rgb"
done
./batch_floor "$jobs" rows/*.rgb
for png in frames/*_rgb.png; do
  base=$(basename "$png" _rgb.png)
  cmp -s "$png" "rows/${base}_floor.png" || { echo "the floor does not write the converter's PNG for $base" >&2; exit 1; }
done
png_bytes=$(cat frames/*_rgb.png | wc -c)

: >times.csv
for ((round = 1; round <= rounds; ++round)); do
  hyperfine --warmup 1 --runs 2 --style basic --export-csv round.csv \
    -n batch "./zel2rgb --batch --jobs $jobs --quiet - <list >/dev/null" \
    -n floor "./batch_floor $jobs rows/*.rgb" \
    -n xargs "xargs -P $jobs -n1 ./zel2rgb <list >/dev/null" \
    >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; exit 1; }
  tail -n +2 round.csv >>times.csv
done
# CSV columns: command, mean, stddev, median, user, system, min, max (seconds). The median over
# all runs of wall time, and of user + system time.
median() {
  awk -F, -v name="$1" -v column="$2" '$1 == name { print column == "cpu" ? $5 + $6 : $column }' times.csv |
    sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
wall_batch=$(median batch 4); wall_floor=$(median floor 4); wall_xargs=$(median xargs 4)
cpu_batch=$(median batch cpu); cpu_floor=$(median floor cpu); cpu_xargs=$(median xargs cpu)

# CPU time a frame without other work beside it: one job, the first CPU_FRAMES frames.
cpu_frames=${CPU_FRAMES:-40}
head -n "$cpu_frames" list >list1
one_job_rows=$(sed -e 's|^frames/|rows/|' -e 's|\.raw$|.rgb|' list1 | tr '\n' ' ')
hyperfine --warmup 1 --runs 3 --style basic --export-csv one_job.csv \
  -n batch1 "./zel2rgb --batch --jobs 1 --quiet - <list1 >/dev/null" \
  -n floor1 "./batch_floor 1 $one_job_rows" >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; exit 1; }
tail -n +2 one_job.csv >>times.csv
cpu_batch1=$(median batch1 cpu); cpu_floor1=$(median floor1 cpu)

# Peak memory of a long list: NAMES names, each its own link to a frame.
if [[ $names_from == photo ]]; then
  for ((i = 0; i < names; ++i)); do ln -s "../frames/photo_$(printf %04d $((i % frames))).raw" "many/n$i.raw"; done
else
  head -c 307200 /dev/zero | tr '\0' '\200' >grey.raw
  for ((i = 0; i < names; ++i)); do ln -s ../grey.raw "many/n$i.raw"; done
fi
ls -f many | grep '\.raw$' | sed 's|^|many/|' >names
/usr/bin/time -v ./zel2rgb --batch --jobs "$jobs" --quiet - <names >many.out 2>time.txt || true
peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' time.txt)
summary=$(tail -n 1 many.out)
gains_mib=$(awk 'BEGIN { printf "%.2f", 1843200 / 1048576 }')

awk -v wb="$wall_batch" -v wf="$wall_floor" -v wx="$wall_xargs" -v cb="$cpu_batch" -v cf="$cpu_floor" \
    -v cx="$cpu_xargs" -v n="$frames" -v j="$jobs" -v r="$rounds" -v bytes="$png_bytes" \
    -v peak="$peak_kib" -v names="$names" -v from="$names_from" -v gains="$gains_mib" \
    -v elapsed="$elapsed" -v summary="$summary" -v cb1="$cpu_batch1" -v cf1="$cpu_floor1" \
    -v n1="$cpu_frames" 'BEGIN {
  printf "\nBatch of %d frames from photographs on a tmpfs, %d jobs (%d runs each in %d alternating rounds; PNGs %.0f KiB a frame):\n", n, j, 2 * r, r, bytes / n / 1024
  printf "  zel2rgb --batch           wall %8.1f ms  CPU %7.2f ms a frame\n", wb * 1000, cb * 1000 / n
  printf "  floor (batch_floor)       wall %8.1f ms  CPU %7.2f ms a frame\n", wf * 1000, cf * 1000 / n
  printf "  xargs -P %d -n1 zel2rgb   wall %8.1f ms  CPU %7.2f ms a frame\n", j, wx * 1000, cx * 1000 / n
  printf "  batch / floor: wall %.3fx (target <= 1.03x: %s), CPU a frame %.3fx (target <= 1.04x: %s)\n",
         wb / wf, wb / wf <= 1.03 ? "met" : "NOT met", cb / cf, cb / cf <= 1.04 ? "met" : "NOT met"
  printf "  batch / xargs: wall %.3fx, CPU a frame %.3fx (target: faster: %s)\n", wb / wx, cb / cx,
         wb < wx ? "met" : "NOT met"
  printf "One job, %d frames: CPU a frame %.2f ms against the floor'"'"'s %.2f ms: %.3fx (target <= 1.04x: %s)\n",
         n1, cb1 * 1000 / n1, cf1 * 1000 / n1, cb1 / cf1, cb1 / cf1 <= 1.04 ? "met" : "NOT met"
  limit = gains + 4 * j + 8
  printf "Peak resident memory, %d names (%s frames) from standard input, %d jobs: %.2f MiB in %s\n", names, from, j, peak / 1024, elapsed
  printf "  target <= gains %.2f + 4 x %d + 8 = %.2f MiB: %s\n", gains, j, limit, peak / 1024 <= limit ? "met" : "NOT met"
  printf "  %s\n", summary
}'
