#!/usr/bin/env bash
# The README's recipes for many machines, run for real on engines started on this machine: an
# sshd of its own with two users as the two hosts host1 and host2, GNU parallel over it, and a
# one-node Slurm with its own munged. Every recipe is taken from the README (the block after its
# "<!-- recipe NAME -->" line), with only /data and /opt/zel/zel_flat.raw replaced by scratch
# paths, and run on a few hundred frames with one short frame among them; every picture must be
# byte for byte the one a local single run makes with the same gains, the short frame must show in
# the logs and task states, and the statuses must be the README's.
#
# As root on Debian 12 (installs parallel, openssh-server, rsync, slurm-wlm and munge, with
# services kept from starting during the install; adds two users): run by .ci/run, or by hand:
#   scripts/engines.sh
# Everything it starts it stops by pid, and it removes its users and scratch files, also when a
# step fails. It never touches a system sshd or munged: its daemons listen on loopback, on ports
# and sockets of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ $(id -u) -ne 0 ]]; then
  echo "engines.sh: run it as root: it installs packages, adds users and starts sshd, munged and Slurm" >&2
  exit 1
fi

started=$(date +%s)
step() { echo "== engines: $* ($(($(date +%s) - started)) s)"; }
fail() {
  echo "engines.sh: $*" >&2
  exit 1
}

users=(zel-engine-1 zel-engine-2)
hosts=(host1 host2)
good_frames=299 # with "-odd.raw" and "shot 7.raw"; and one short frame, 300 in all
scratch=""
pids=()
made_privsep=0
policy_saved=""
deb_installed=0
placed_gains=0

cleanup() {
  local status=$? pid user
  set +e
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  for user in "${users[@]}"; do
    if [[ -n $scratch && $(getent passwd "$user" | cut -d: -f6) == "$scratch"/* ]]; then
      userdel -r "$user" 2>/dev/null
    fi
  done
  [[ $made_privsep -eq 1 ]] && rmdir /run/sshd
  if [[ $placed_gains -eq 1 ]]; then
    rm -f /usr/share/zel2rgb/zel_flat.raw
    rmdir /usr/share/zel2rgb
  fi
  [[ $deb_installed -eq 1 ]] && dpkg -r zel2rgb >/dev/null
  restore_policy
  [[ -n $scratch && -z ${ZEL_ENGINES_KEEP-} ]] && rm -rf "$scratch"
  if [[ $status -ne 0 ]]; then
    echo "== engines: FAILED after $(($(date +%s) - started)) s" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A policy-rc.d that forbids starting services, in place during the install only: the packages
# must not start a system sshd, munged or Slurm. One that was there before is put back.
restore_policy() {
  if [[ -n $policy_saved ]]; then
    mv -f "$policy_saved" /usr/sbin/policy-rc.d
    policy_saved=""
  elif [[ -f /usr/sbin/policy-rc.d.zel-engines ]]; then
    rm -f /usr/sbin/policy-rc.d /usr/sbin/policy-rc.d.zel-engines
  fi
}

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}

install_packages() {
  local packages=(parallel openssh-server rsync slurm-wlm munge dpkg-dev lintian) missing=() p
  for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing missing packages: ${missing[*]}"
  if [[ -e /usr/sbin/policy-rc.d ]]; then
    policy_saved=$(mktemp /usr/sbin/.policy-rc.d.XXXXXX)
    cp -p /usr/sbin/policy-rc.d "$policy_saved"
  else
    touch /usr/sbin/policy-rc.d.zel-engines
  fi
  printf '#!/bin/sh\n# zel2rgb engines.sh: no service starts while it installs packages\nexit 101\n' \
    >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  restore_policy
}

# A TCP port on loopback that nothing listens on (nor was handed out here before).
taken_ports=" "
free_port() {
  local listening=" " sl local_address rest port
  while read -r sl local_address _ state rest; do
    [[ $state == 0A ]] && listening+="$((16#${local_address##*:})) "
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  while :; do
    port=$((30000 + RANDOM % 30000))
    [[ $listening == *" $port "* || $taken_ports == *" $port "* ]] && continue
    taken_ports+="$port "
    echo "$port"
    return
  done
}

# Waits up to SECONDS for COMMAND to succeed, while the daemon started last runs; fails naming
# WHAT, with LOG's tail.
wait_for() {
  local what=$1 seconds=$2 log=$3
  shift 3
  local deadline=$(($(date +%s) + seconds))
  until "$@" >/dev/null 2>&1; do
    if [[ $(date +%s) -ge $deadline ]] || ! kill -0 "${pids[-1]}" 2>/dev/null; then
      echo "engines.sh: $what did not come up in $seconds s; $log:" >&2
      tail -20 "$log" >&2 || true
      exit 1
    fi
    sleep 0.2
  done
}

step "packages"
install_packages

step "programs, installed into a scratch prefix"
scratch=$(mktemp -d /tmp/zel-engines.XXXXXX)
chmod 755 "$scratch" # the two users reach the programs, the frames and their keys
prefix=$scratch/prefix
[[ -f build/build.ninja ]] || fail "no build/ here: run 'make test' (or 'make programs') first"
cmake --build build --target zel2rgb zelflat zelchart >/dev/null
cmake --install build --prefix "$prefix" >/dev/null
mkdir -p "$scratch/gains" "$prefix/share/zel2rgb"
build/zelchart flat "$scratch/gains/zel_flat.raw"
# The single runs find the same gains where a package puts them, below the prefix.
cp "$scratch/gains/zel_flat.raw" "$prefix/share/zel2rgb/zel_flat.raw"
chmod -R a+rX "$scratch/gains" "$prefix"

step "frames: the vignetted chart shifted, with noise; one short frame"
mkdir "$scratch/frames"
build/zelchart chart "$scratch/chart.raw" --vignette
# Shifts by whole pairs of rows and columns keep the colour-filter phase; the noise is the low
# bits of a few fixed random blocks. A small generator, so that the frames differ everywhere.
perl -e '
  my ($chart, $dir, $count) = @ARGV;
  open(my $in, "<:raw", $chart) or die "$chart: $!";
  local $/; my $frame = <$in>; close $in;
  srand(22);
  my @noise = map { join("", map { chr(int(rand(8))) } 1 .. length $frame) } 1 .. 4;
  for my $i (0 .. $count - 1) {
    my $shift = 1280 * ($i % 37) + 2 * ($i % 11);
    my $shifted = substr($frame, $shift) . substr($frame, 0, $shift);
    my $name = $i == 0 ? "-odd" : $i == 1 ? "shot 7" : sprintf("frame_%03d", $i);
    open(my $out, ">:raw", "$dir/$name.raw") or die "$name: $!";
    print $out ($shifted ^ $noise[$i % 4]);
    close $out or die "$name: $!";
  }' "$scratch/chart.raw" "$scratch/frames" "$good_frames"
head -c 1000 "$scratch/frames/frame_002.raw" >"$scratch/frames/frame_150_short.raw"
short_name=frame_150_short.raw

step "reference: a local single run of every good frame"
mkdir "$scratch/reference"
cp -a "$scratch/frames/." "$scratch/reference/"
rm "$scratch/reference/$short_name"
find "$scratch/reference" -name '*.raw' -print0 |
  xargs -0 -P "$(nproc)" -n 1 sh -c '"$0" "$1" >/dev/null || { echo "reference run of $1: $?" >&2; exit 1; }' \
    "$prefix/bin/zel2rgb"
[[ $(find "$scratch/reference" -name '*_rgb.png' | wc -l) -eq $good_frames ]] ||
  fail "the reference runs did not write $good_frames pictures"

step "sshd on loopback, two users as two hosts"
ssh_dir=$scratch/ssh
mkdir -p "$ssh_dir/authorized" "$scratch/home" "$scratch/client"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/client_key"
for user in "${users[@]}"; do
  getent passwd "$user" >/dev/null && fail "user $user exists already: remove it, or see who made it"
  # '*': no password, yet not a locked account, which sshd would refuse without PAM.
  useradd -m -d "$scratch/home/$user" -s /bin/bash -p '*' "$user"
  install -m 644 -o "$user" "$ssh_dir/client_key.pub" "$ssh_dir/authorized/$user"
done
if [[ ! -d /run/sshd ]]; then
  mkdir -m 755 /run/sshd
  made_privsep=1
fi
ssh_port=$(free_port)
# The keys live in a scratch directory below /tmp, which StrictModes would refuse. Many logins
# at once: parallel opens two or three connections a job, 15 jobs a host.
cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$ssh_port
HostKey $ssh_dir/host_key
PidFile none
AuthorizedKeysFile $ssh_dir/authorized/%u
AllowUsers ${users[*]}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
UsePAM no
StrictModes no
MaxStartups 200
SetEnv PATH=$prefix/bin:/usr/bin:/bin
EOF
/usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
pids+=($!)
cat >"$ssh_dir/config" <<EOF
Host ${hosts[0]}
  User ${users[0]}
Host ${hosts[1]}
  User ${users[1]}
Host ${hosts[*]}
  HostName 127.0.0.1
  Port $ssh_port
  IdentityFile $ssh_dir/client_key
  IdentitiesOnly yes
  HostKeyAlias zel-engines
  UserKnownHostsFile $ssh_dir/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
EOF
echo "zel-engines $(cut -d' ' -f1,2 "$ssh_dir/host_key.pub")" >"$ssh_dir/known_hosts"
# The recipes call plain ssh (and so do parallel and rsync): this one takes the config above.
printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$ssh_dir/config" >"$scratch/client/ssh"
chmod 755 "$scratch/client/ssh"
export PATH=$scratch/client:$prefix/bin:$PATH
# parallel keeps its state under HOME: a scratch one, not root's.
mkdir "$scratch/home/root"
export HOME=$scratch/home/root
wait_for "sshd" 20 "$ssh_dir/sshd.log" ssh "${hosts[1]}" true
for host in "${hosts[@]}"; do
  [[ $(ssh "$host" 'command -v zel2rgb') == "$prefix/bin/zel2rgb" ]] ||
    fail "$host does not find zel2rgb through PATH"
done

step "munged on a private socket, one-node Slurm"
munge_dir=$scratch/munge
mkdir -m 700 "$munge_dir"
mkdir -m 755 "$scratch/munge-socket" # munged wants its socket's directories open to all
dd if=/dev/urandom of="$munge_dir/munge.key" bs=1024 count=1 status=none
chmod 400 "$munge_dir/munge.key"
munge_socket=$scratch/munge-socket/munge.socket
munged -F --socket="$munge_socket" --key-file="$munge_dir/munge.key" --log-file="$munge_dir/munged.log" \
  --pid-file="$munge_dir/munged.pid" --seed-file="$munge_dir/munged.seed" 2>>"$munge_dir/munged.log" &
pids+=($!)
wait_for "munged" 20 "$munge_dir/munged.log" sh -c "munge -n -S '$munge_socket' | unmunge -S '$munge_socket'"

slurm_dir=$scratch/slurm
mkdir -p "$slurm_dir/state" "$slurm_dir/spool"
node=$(slurmd -C | head -1)
node_name=$(sed -n 's/^NodeName=\([^ ]*\).*/\1/p' <<<"$node")
cat >"$slurm_dir/slurm.conf" <<EOF
ClusterName=zel-engines
SlurmctldHost=$node_name(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
StateSaveLocation=$slurm_dir/state
SlurmdSpoolDir=$slurm_dir/spool
SlurmctldPidFile=$slurm_dir/slurmctld.pid
SlurmdPidFile=$slurm_dir/slurmd.pid
SlurmctldLogFile=$slurm_dir/slurmctld.log
SlurmdLogFile=$slurm_dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
# A loaded machine answers late; ended jobs stay listed for the checks.
MessageTimeout=60
MinJobAge=900
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=zel Nodes=$node_name Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$slurm_dir/slurm.conf
slurmctld -D -i 2>>"$slurm_dir/slurmctld.log" &
pids+=($!)
slurmd -D 2>>"$slurm_dir/slurmd.log" &
pids+=($!)
node_idle() { [[ $(sinfo -h -N -o %t 2>/dev/null) == idle ]]; }
wait_for "the Slurm node" 60 "$slurm_dir/slurmd.log" node_idle

# The recipe NAME of the README, as a user would paste it, with the scratch paths in.
recipe() {
  local text
  text=$(awk -v marker="<!-- recipe $1 -->" '
    !found && index($0, marker) { found = 1; match($0, /^ */); indent = RLENGTH + 4
                                  pad = ""; for (i = 0; i < indent; i++) pad = pad " "; next }
    found && !started && /^ *$/ { next }
    found { if (substr($0, 1, indent) != pad) exit; print substr($0, indent + 1); started = 1 }
  ' "$root/README.md")
  [[ -n $text ]] || fail "README.md has no recipe '$1'"
  sed -e "s|/opt/zel/zel_flat.raw|$scratch/gains/zel_flat.raw|g" -e "s|/data|$data|g" <<<"$text"
}

data=$scratch/data
# New copies of the frames; a new working directory, or with `keep-chunks` the last one's
# chunk.NN lists alone, for a recipe that goes on from the last one.
fresh_data() {
  rm -rf "$data"
  cp -a "$scratch/frames" "$data"
  chmod 777 "$data" # both users write their pictures there, as on storage every node mounts
  if [[ ${1-} == keep-chunks ]]; then
    find "$scratch/work" -mindepth 1 -maxdepth 1 ! -name 'chunk.[0-9][0-9]' -exec rm -rf {} +
  else
    rm -rf "$scratch/work"
    mkdir "$scratch/work"
  fi
}

# Runs recipe NAME in DIR, with the shell variables VAR=VALUE an earlier recipe set; sets
# `status`, keeps its console in $scratch/work/NAME.console and .errors.
run_recipe() {
  local name=$1 dir=$2 text
  shift 2
  text=$(recipe "$name")
  echo "-- $name:"
  sed 's/^/   /' <<<"$text"
  status=0
  (cd "$dir" && env "$@" bash -c "$text") >"$scratch/work/$name.console" \
    2>"$scratch/work/$name.errors" || status=$?
}

expect_status() {
  [[ $status -eq $2 ]] || {
    sed 's/^/   stderr: /' "$scratch/work/$1.errors" >&2
    fail "recipe $1: status $status, the README says $2"
  }
}

# Every good frame's picture identical to the reference; none for the short frame; nothing else
# left beside the frames (no temporary, no stray file).
check_pictures() {
  local name=$1 frame png compared=0
  while IFS= read -r -d '' frame; do
    png=${frame%.raw}_rgb.png
    cmp -s "$data/$png" "$scratch/reference/$png" || fail "recipe $name: $png differs from the single run's"
    compared=$((compared + 1))
  done < <(cd "$scratch/reference" && find . -name '*.raw' -printf '%P\0')
  [[ ! -e $data/${short_name%.raw}_rgb.png ]] || fail "recipe $name: a picture of the short frame"
  local expected actual
  expected=$(cd "$scratch/reference" && ls -A && echo "$short_name")
  actual=$(ls -A "$data")
  [[ $(sort <<<"$expected") == "$(sort <<<"$actual")" ]] ||
    fail "recipe $name: other files beside the frames: $(comm -13 <(sort <<<"$expected") <(sort <<<"$actual") | tr '\n' ' ')"
  echo "   $compared pictures identical to the single runs', status $status"
}

short_error="ERROR reading $data/$short_name: 1000 bytes, a frame needs 307200"

# The batches' consoles together: each batch's summary, the short frame's error once, a success
# line for every good frame. With `here`, the frames were named in the current directory.
check_batch_logs() {
  local name=$1 short_error=$short_error
  shift
  if [[ $1 == here ]]; then
    short_error="ERROR reading $short_name: 1000 bytes, a frame needs 307200"
    shift
  fi
  cat "$@" >"$scratch/work/$name.all"
  grep -qxF "$short_error" "$scratch/work/$name.all" || fail "recipe $name: no '$short_error' in its logs"
  [[ $(grep -c ' : Done!$' "$scratch/work/$name.all") -eq $good_frames ]] ||
    fail "recipe $name: not $good_frames success lines in its logs"
  grep -qE '^[0-9]+ frames?: [0-9]+ converted, 1 failed$' "$scratch/work/$name.all" ||
    fail "recipe $name: no summary with the failed frame"
}

step "recipe: a chunk of the list a machine over ssh"
fresh_data
run_recipe split-ssh "$scratch/work"
expect_status split-ssh 0
check_pictures split-ssh
check_batch_logs split-ssh "$scratch"/work/chunk.0[01].log

step "recipe: xargs over ssh, on the chunks of the last one"
fresh_data keep-chunks
run_recipe xargs-ssh "$scratch/work"
expect_status xargs-ssh 123
check_pictures xargs-ssh
check_batch_logs xargs-ssh "$scratch"/work/chunk.0[01].log

step "recipe: GNU parallel, chunks piped to a batch a machine"
fresh_data
run_recipe parallel-pipe "$scratch/work"
expect_status parallel-pipe 1
check_pictures parallel-pipe
check_batch_logs parallel-pipe "$scratch/work/batches.log"
# One batch at a time on each machine, both machines used, the short frame's chunk failed.
awk -F'\t' 'NR > 1 { print $2, $7 }' "$scratch/work/jobs.log" | sort >"$scratch/work/jobs.hosts"
[[ $(awk '{ print $1 }' "$scratch/work/jobs.hosts" | sort -u | tr '\n' ' ') == "${hosts[*]} " ]] ||
  fail "recipe parallel-pipe: not both hosts in jobs.log: $(cat "$scratch/work/jobs.hosts")"
[[ $(awk '$2 != 0' "$scratch/work/jobs.hosts" | wc -l) -eq 1 ]] ||
  fail "recipe parallel-pipe: not one failed chunk in jobs.log"

step "recipe: GNU parallel, each frame sent and its picture brought back"
fresh_data
run_recipe parallel-trc "$data"
expect_status parallel-trc 1
check_pictures parallel-trc
check_batch_logs parallel-trc here "$scratch/work/parallel-trc.console"
grep -q rsync "$scratch/work/parallel-trc.errors" ||
  fail "recipe parallel-trc: no complaint of rsync about the short frame's missing picture"
for user in "${users[@]}"; do
  left=$(find "$scratch/home/$user" -name '*.raw' -o -name '*.png' | head -3)
  [[ -z $left ]] || fail "recipe parallel-trc: left on the node: $left"
done

step "recipe: Slurm job array, one chunk a task"
fresh_data
run_recipe slurm-array "$scratch/work"
expect_status slurm-array 0
# The only job of this cluster.
job=$(scontrol -o show job | sed -n 's/.* ArrayJobId=\([0-9]*\) .*/\1/p' | sort -u)
[[ $job =~ ^[0-9]+$ ]] || fail "recipe slurm-array: no job array in the queue: $job"
deadline=$(($(date +%s) + 180))
while [[ -n $(squeue -h -j "$job" 2>/dev/null) ]]; do
  [[ $(date +%s) -lt $deadline ]] || fail "recipe slurm-array: job $job still running after 180 s"
  sleep 0.5
done
check_pictures slurm-array
check_batch_logs slurm-array "$scratch"/work/slurm-"$job"_*.out
failed_chunk=$(grep -lF "/$short_name" "$scratch"/work/chunk.* | head -1)
failed_task=$((10#${failed_chunk##*.}))
run_recipe slurm-failed "$scratch/work" "job=$job"
expect_status slurm-failed 0
failed=$(cat "$scratch/work/slurm-failed.console")
[[ $(wc -l <<<"$failed") -eq 1 && $failed == *" ArrayTaskId=$failed_task "* &&
   $failed == *" JobState=FAILED "* && $failed == *" ExitCode=1:0 "* ]] ||
  fail "recipe slurm-failed: not task $failed_task alone, FAILED with status 1: $failed"
# A task's batch sees the CPUs the task was given.
cpus=$(srun --cpus-per-task=3 nproc)
[[ $cpus -eq 3 ]] || fail "a task given 3 CPUs sees $cpus"

step "recipe: single runs under xargs, each run's console in one write"
fresh_data
run_recipe xargs-single "$scratch/work"
expect_status xargs-single 123
check_pictures xargs-single
log=$scratch/work/convert.log
banner=$(head -1 "$log")
[[ $banner == "KAV ZEL RAW to RGB conversion tool v"* ]] || fail "recipe xargs-single: no banner first"
frames_given=$((good_frames + 1))
[[ $(grep -cxF "$banner" "$log") -eq $frames_given && $(grep -cx '' "$log") -eq $frames_given &&
   $(grep -c ' : Done!$' "$log") -eq $good_frames && $(grep -cxF "$short_error" "$log") -eq 1 &&
   $(wc -l <"$log") -eq $((3 * frames_given)) ]] ||
  fail "recipe xargs-single: the log is not banner, empty line and result line for every run"

step "the Debian package: make deb, lintian, dpkg -i, a conversion, dpkg -r"
for path in /usr/bin/zel2rgb /usr/bin/zelflat /usr/share/zel2rgb /usr/share/doc/zel2rgb; do
  [[ ! -e $path ]] || fail "$path is there already: leaving this machine's zel2rgb alone"
done
installed zel2rgb && fail "a zel2rgb package is installed already: leaving it alone"
mkdir "$scratch/deb"
bash scripts/deb.sh build "$scratch/deb" | sed 's/^/   /' # with lintian, failing on an error
deb=$(echo "$scratch"/deb/zel2rgb_*.deb)
deb_installed=1
dpkg -i "$deb" >/dev/null
# Found through PATH, the gains under /usr/share/zel2rgb/.
install -D -m 644 "$scratch/gains/zel_flat.raw" /usr/share/zel2rgb/zel_flat.raw
placed_gains=1
mkdir "$scratch/deb/run"
cp "$scratch/frames/frame_003.raw" "$scratch/deb/run/"
console=$(cd "$scratch/deb/run" && PATH=/usr/bin:/bin zel2rgb frame_003.raw) ||
  fail "the installed zel2rgb failed: $console"
[[ $console == "$(head -1 "$scratch/work/convert.log")"$'\n\n'"frame_003.raw -> frame_003_rgb.png : Done!" ]] ||
  fail "the installed zel2rgb printed: $console"
cmp "$scratch/deb/run/frame_003_rgb.png" "$scratch/reference/frame_003_rgb.png"
PATH=/usr/bin:/bin man -w zel2rgb >/dev/null 2>&1 || [[ ! -x /usr/bin/man ]] || fail "no manual page found"
packaged=$(dpkg -L zel2rgb)
rm /usr/share/zel2rgb/zel_flat.raw
rmdir /usr/share/zel2rgb
placed_gains=0
dpkg -r zel2rgb >/dev/null
deb_installed=0
[[ $(dpkg-query -W -f='${Status}' zel2rgb 2>/dev/null || true) != *" installed" ]] ||
  fail "zel2rgb still installed after dpkg -r"
left=$(while IFS= read -r path; do
  if [[ -e $path && ! (-d $path && $path != */zel2rgb) ]]; then echo "$path"; fi
done <<<"$packaged")
[[ -z $left ]] || fail "dpkg -r left: $left"
echo "   $(grep -c . <<<"$packaged") paths installed, converted as the single run, removed without a trace"

step "done: every recipe ran as the README says, and the package installed, converted and went"
