#!/usr/bin/env bash
# Whole processes, start to exit, on a tmpfs: the converter with its gain file beside it against
# the floor program encoding the very pixels the converter wrote, on the sample chart and on
# natural frames (photographs mosaicked by bench_frames); on all CPUs, under `taskset -c 0` and
# under a cgroup quota of one CPU. Then zelflat on 5, 20 and 100 flat frames. Prints medians,
# CPU time (user + system) per run, their ratios and the peak resident memory.
# Usage: bench/whole_run.sh [BUILD_DIR]   (a build with ZEL_BUILD_BENCH=ON; default build-bench)
# RUNS (200) runs of each program on all CPUs, half as many pinned and under the quota, in ROUNDS
# (20) alternating rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${RUNS:-200}
photos=(astronaut coffee)

for tool in hyperfine /usr/bin/time taskset; do
  command -v "$tool" >/dev/null || { echo "whole_run.sh needs $tool (make bench installs it)" >&2; exit 1; }
done

mounted=""
if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]]; then
  dir=$(mktemp -d /dev/shm/zel-whole-run.XXXXXX)
else
  dir=$(mktemp -d)
  mount -t tmpfs -o size=256m tmpfs "$dir"
  mounted=$dir
fi
quota_group=""
cleanup() {
  if [[ -n $quota_group ]]; then rmdir "$quota_group" 2>/dev/null || true; fi
  if [[ -n $mounted ]]; then umount "$mounted"; fi
  rm -rf "$dir"
}
trap cleanup EXIT

cp "$build/zel2rgb" "$build/zelflat" "$build/bench/png_floor" "$dir/"
cp samples/chart.raw samples/zel_flat.raw "$dir/"
frames=(chart)
for photo in "${photos[@]}"; do
  "$build/bench/bench_frames" photo "$photo" "$dir/$photo.raw"
  frames+=("$photo")
done
mkdir "$dir/flats"
"$build/bench/bench_frames" flats 100 "$dir/flats"
cd "$dir"
for frame in "${frames[@]}"; do
  ./zel2rgb "$frame.raw" >/dev/null
  "$OLDPWD/$build/bench/png_to_rgb" "${frame}_rgb.png" "$frame.rgb"
  ./png_floor "$frame.rgb" floor.png
  cmp -s "${frame}_rgb.png" floor.png ||
    { echo "the floor program does not write the converter's PNG of $frame" >&2; exit 1; }
done

# A cgroup with a quota of one CPU (v2 cpu.max, else v1 cpu.cfs_quota_us), where root may make one.
if [[ -w /sys/fs/cgroup/cgroup.procs && -f /sys/fs/cgroup/cgroup.controllers ]] &&
   grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null &&
   mkdir "/sys/fs/cgroup/zel-bench-$$" 2>/dev/null; then
  quota_group=/sys/fs/cgroup/zel-bench-$$
  echo "100000 100000" >"$quota_group/cpu.max"
elif [[ -d /sys/fs/cgroup/cpu ]] && mkdir "/sys/fs/cgroup/cpu/zel-bench-$$" 2>/dev/null; then
  quota_group=/sys/fs/cgroup/cpu/zel-bench-$$
  echo 100000 >"$quota_group/cpu.cfs_period_us"
  echo 100000 >"$quota_group/cpu.cfs_quota_us"
fi
# Runs its arguments inside the quota group: hyperfine and so every process it starts.
if [[ -n $quota_group ]]; then
  printf '#!/usr/bin/env bash\necho $$ >%q/cgroup.procs && exec "$@"\n' "$quota_group" >in_quota.sh
  chmod +x in_quota.sh
fi

# hyperfine in alternating rounds, so that a busy spell of the machine falls on both programs
# alike: many short rounds, since on a shared host the speed of every program drifts by several
# percent within a minute. `$1` runs before each command (taskset, or a shell that joins the
# quota group). CSV columns: command, mean, stddev, median, user, system, min, max (seconds).
rounds=${ROUNDS:-20}
measure() {
  local wrap=$1 frame=$2 count=$3 round per_round
  per_round=$((count / rounds < 3 ? 3 : count / rounds))
  : >times.csv
  for ((round = 1; round <= rounds; ++round)); do
    $wrap hyperfine -N --warmup 2 --runs "$per_round" --style basic --export-csv round.csv \
      -n zel2rgb "./zel2rgb $frame.raw" -n png_floor "./png_floor $frame.rgb floor.png" \
      >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; exit 1; }
    tail -n +2 round.csv >>times.csv
  done
}
# The median over the rounds of a column, or of user + system with column "cpu".
summary() {
  awk -F, -v name="$1" -v column="$2" '$1 == name { print column == "cpu" ? $5 + $6 : $column }' \
    times.csv | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
report() {
  local label=$1 wall_target=$2 cpu_target=${3:-}
  awk -v label="$label" -v c="$(summary zel2rgb 4)" -v f="$(summary png_floor 4)" \
      -v cc="$(summary zel2rgb cpu)" -v fc="$(summary png_floor cpu)" \
      -v wt="$wall_target" -v ct="$cpu_target" 'BEGIN {
    printf "  %-28s wall %7.2f / %7.2f ms = %6.3fx (target <= %.2fx: %s)", label, c * 1000, f * 1000,
           c / f, wt, c / f <= wt ? "met" : "NOT met"
    printf "   CPU %7.2f / %7.2f ms = %6.3fx", cc * 1000, fc * 1000, cc / fc
    if (ct != "") printf " (target <= %.2fx: %s)", ct, cc / fc <= ct ? "met" : "NOT met"
    printf "\n"
  }'
}

echo
echo "Whole process on a tmpfs, zel2rgb / png_floor on the same pixels ($(nproc) CPUs; medians of $rounds rounds):"
for frame in "${frames[@]}"; do
  measure "" "$frame" "$runs"
  report "$frame, all CPUs" 1.02 1.04
done
for frame in "${photos[@]}"; do
  measure "taskset -c 0" "$frame" "$((runs / 2))"
  report "$frame, taskset -c 0" 1.05
  if [[ -n $quota_group ]]; then
    measure ./in_quota.sh "$frame" "$((runs / 2))"
    report "$frame, quota of 1 CPU" 1.05
  fi
done
[[ -n $quota_group ]] || echo "  (no cgroup could be made here: the quota runs are left out)"

peak_kib() {
  local peak=0 kib
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
    ((kib > peak)) && peak=$kib
  done
  echo "$peak"
}
echo "Peak resident memory (largest of 3 runs, /usr/bin/time -v):"
for frame in chart "${photos[0]}"; do
  awk -v frame="$frame" -v rc="$(peak_kib ./zel2rgb "$frame.raw")" \
      -v rf="$(peak_kib ./png_floor "$frame.rgb" floor.png)" 'BEGIN {
    printf "  %-10s zel2rgb %6.2f MiB (target <= 7.5 MiB: %s), png_floor %6.2f MiB, difference %5.2f MiB\n",
           frame, rc / 1024, rc / 1024 <= 7.5 ? "met" : "NOT met", rf / 1024, (rc - rf) / 1024
  }'
done

# What every run pays before its first byte: loading, relocating, the static constructors.
hyperfine -N --warmup 20 --runs "$((runs * 2))" --style basic --export-csv startup.csv \
  -n version "./zel2rgb --version" >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; exit 1; }
awk -F, 'NR == 2 {
  printf "Start-up (zel2rgb --version): median %.2f ms, CPU %.2f ms (target <= 1.5 ms: %s)\n",
         $4 * 1000, ($5 + $6) * 1000, $4 * 1000 <= 1.5 ? "met" : "NOT met"
}' startup.csv

echo "zelflat on noisy flat frames (median of hyperfine runs; peak of 3 runs):"
for count in 5 20 100; do
  mapfile -t flats < <(ls flats/*.raw | head -n "$count")
  hyperfine -N --warmup 1 --runs "$((count == 100 ? 5 : 10))" --style basic --export-csv flat.csv \
    -n zelflat "./zelflat flat_out.raw ${flats[*]}" >/dev/null 2>hyperfine.err ||
    { cat hyperfine.err >&2; exit 1; }
  awk -F, -v count="$count" -v kib="$(peak_kib ./zelflat flat_out.raw "${flats[@]}")" 'NR == 2 {
    printf "  %3d frames: %7.1f ms, CPU %7.1f ms, peak %6.1f MiB", count, $4 * 1000, ($5 + $6) * 1000, kib / 1024
    if (count == 100) printf "  (target <= 800 ms: %s, <= 200 MB: %s)", $4 <= 0.8 ? "met" : "NOT met",
                             kib * 1024 <= 200e6 ? "met" : "NOT met"
    printf "\n"
  }' flat.csv
done
