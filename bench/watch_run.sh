#!/usr/bin/env bash
# A watch of a capture folder on a tmpfs, with natural frames (bench_frames series, as
# batch_run.sh makes them):
# - latency: a writer delivers LATENCY_FRAMES frames one after another at 10 a second (written
#   and closed in the folder), and times each from its close to its picture's appearance (the
#   rename into place), against the wall time of a single run of the same frames; every picture
#   is compared byte for byte with that single run's;
# - throughput: THROUGHPUT_FRAMES frames moved into the folder as fast as the writer can, against
#   `--batch` over the same frames;
# - memory: the peak resident memory of the watch after 100 and after MEMORY_FRAMES frames
#   (links to the same frames under new names, their pictures removed as they come).
# - --capture: a capture of a minute instead, the latency part alone over 600 frames (10 a
#   second for 60 s), with the machine's load before and after.
# Usage: bench/watch_run.sh [--capture] [BUILD_DIR]   (a build with ZEL_BUILD_BENCH=ON; default
#   build-bench); LATENCY_FRAMES (200), THROUGHPUT_FRAMES (1000), MEMORY_FRAMES (10000), JOBS (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
capture=0
if [[ ${1:-} == --capture ]]; then
  capture=1
  shift
fi
build=${1:-build-bench}
latency_frames=${LATENCY_FRAMES:-200}
[[ $capture -eq 0 ]] || latency_frames=600
throughput_frames=${THROUGHPUT_FRAMES:-1000}
memory_frames=${MEMORY_FRAMES:-10000}
jobs=${JOBS:-$(nproc)}
build=$(cd "$build" && pwd)

command -v python3 >/dev/null || { echo "watch_run.sh needs python3" >&2; exit 1; }
pictures=(astronaut chelsea coffee motorcycle_left motorcycle_right)
for p in "${pictures[@]}"; do
  [[ -f /usr/lib/python3/dist-packages/skimage/data/$p.png ]] ||
    { echo "watch_run.sh needs python3-skimage's $p.png (make bench installs it)" >&2; exit 1; }
done

dir=$(mktemp -d /dev/shm/zel-watch-run.XXXXXX)
trap 'kill "${watch_pid:-}" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir "$dir/frames" "$dir/cap" "$dir/pics" "$dir/single"
cp "$build/zel2rgb" samples/zel_flat.raw "$dir/"
count=$((throughput_frames > latency_frames ? throughput_frames : latency_frames))
[[ $capture -eq 0 ]] || count=$latency_frames
"$build/bench/bench_frames" series "$dir/frames" "$count" "${pictures[@]}"
cd "$dir"
ls frames/*.raw | sort >list
echo "uptime: $(uptime)"

start_watch() {  # the watch of cap/ into pics/, its console in $1
  ./zel2rgb --watch cap --out pics --jobs "$jobs" --quiet >"$1" &
  watch_pid=$!
  until grep -q '^watching ' "$1" 2>/dev/null; do sleep 0.01; done
}
stop_watch() {
  kill -TERM "$watch_pid"
  wait "$watch_pid" 2>/dev/null || true
  watch_pid=
}

# Latency against single runs of the same frames, one after another.
head -n "$latency_frames" list >latency.list
start_watch latency.out
python3 - "$latency_frames" <<'EOF' >latency.txt
import os, sys, time
n = int(sys.argv[1])
names = [line.strip() for line in open("latency.list")][:n]
waits = []
next_at = time.monotonic()
for name in names:
    data = open(name, "rb").read()
    base = os.path.basename(name)
    picture = "pics/" + base[:-4] + "_rgb.png"
    with open("cap/" + base, "wb") as f:
        f.write(data)
    closed = time.monotonic()
    while not os.path.exists(picture):
        time.sleep(0.0002)
    waits.append(time.monotonic() - closed)
    next_at += 0.1
    time.sleep(max(0.0, next_at - time.monotonic()))
waits.sort()
print(f"{waits[len(waits) // 2] * 1000:.1f} {waits[len(waits) * 9 // 10] * 1000:.1f}")
EOF
stop_watch
python3 - "$latency_frames" <<'EOF' >single.txt
import os, subprocess, sys, time
n = int(sys.argv[1])
names = [line.strip() for line in open("latency.list")][:n]
walls = []
for name in names:
    target = "single/" + os.path.basename(name)
    os.link(name, target)
    began = time.monotonic()
    subprocess.run(["./zel2rgb", target], stdout=subprocess.DEVNULL, check=True)
    walls.append(time.monotonic() - began)
walls.sort()
print(f"{walls[len(walls) // 2] * 1000:.1f}")
EOF
read -r latency_median latency_p90 <latency.txt
read -r single_median <single.txt
# Every picture of the watch against the single run of its frame.
identical=0
while read -r name; do
  base=$(basename "$name" .raw)
  cmp -s "pics/${base}_rgb.png" "single/${base}_rgb.png" && identical=$((identical + 1))
done <latency.list
latency_line=$(printf '  latency close->picture, median of %d at 10/s: %s ms (90th %s ms); single run wall %s ms: %+.1f ms\n  pictures identical to a single run of their frame: %d of %d' \
  "$latency_frames" "$latency_median" "$latency_p90" "$single_median" \
  "$(echo "$latency_median - $single_median" | bc -l)" "$identical" "$latency_frames")
if [[ $capture -eq 1 ]]; then
  echo "uptime: $(uptime)"
  echo "watch, $jobs jobs, a capture of a minute on a tmpfs"
  echo "$latency_line"
  exit 0
fi

# Throughput: the frames moved in at once, against a batch over them.
rm -f pics/* cap/*
head -n "$throughput_frames" list >throughput.list
mkdir staging
while read -r name; do ln "$name" "staging/$(basename "$name")"; done <throughput.list
start_watch throughput.out
# The mover also waits for the pictures, in its own process: a shell loop of `ls` would take
# CPU from the watch that a batch, timed by its exit, does not pay.
watch_wall=$(python3 - "$throughput_frames" <<'EOF'
import os, sys, time
n = int(sys.argv[1])
began = time.monotonic()
for name in sorted(os.listdir("staging")):
    os.rename("staging/" + name, "cap/" + name)
while sum(1 for name in os.listdir("pics") if name.endswith("_rgb.png")) < n:
    time.sleep(0.005)
print(f"{time.monotonic() - began:.3f}")
EOF
)
stop_watch
rm -f pics/*
began=$(date +%s.%N)
./zel2rgb --batch --jobs "$jobs" --quiet --out pics - <throughput.list >/dev/null
ended=$(date +%s.%N)
batch_wall=$(echo "$ended - $began" | bc -l)

# Peak memory after 100 frames and after MEMORY_FRAMES, each under a new name.
rm -f pics/* cap/*
start_watch memory.out
python3 - "$memory_frames" "$watch_pid" <<'EOF' >memory.txt
import os, sys, time
n, pid = int(sys.argv[1]), sys.argv[2]
frames = [line.strip() for line in open("list")][:50]
def peak():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
peaks = {}
step = 50
for at in range(0, n, step):
    names = [f"m{at + i:07d}.raw" for i in range(step)]
    for i, name in enumerate(names):
        os.link(frames[i % len(frames)], "staging/" + name)
        os.rename("staging/" + name, "cap/" + name)
    for name in names:
        picture = "pics/" + name[:-4] + "_rgb.png"
        while not os.path.exists(picture):
            time.sleep(0.001)
        os.unlink(picture)
        os.unlink("cap/" + name)
    done = at + step
    if done == 100 or done == n:
        peaks[done] = peak()
print(f"{peaks[100]:.1f} {peaks[n]:.1f}")
EOF
stop_watch
read -r peak_100 peak_many <memory.txt

echo "uptime: $(uptime)"
echo "watch, $jobs jobs, natural frames on a tmpfs"
echo "$latency_line"
printf '  throughput, %d frames moved in: watch %.3f s, --batch %.3f s: %.3fx\n' \
  "$throughput_frames" "$watch_wall" "$batch_wall" "$(echo "$watch_wall / $batch_wall" | bc -l)"
printf '  peak RSS after 100 frames %s MiB, after %d frames %s MiB: %.3fx\n' \
  "$peak_100" "$memory_frames" "$peak_many" "$(echo "$peak_many / $peak_100" | bc -l)"
