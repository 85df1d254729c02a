#!/usr/bin/env bash
# The recipes of docs/many-machines.md, run for real on engines started on this machine: an
# sshd of its own with two users as the two hosts host1 and host2, GNU parallel over it, a
# one-node Slurm with its own munged, and a Dask scheduler with two workers. Every recipe is taken
# from that page (the block after its "<!-- recipe NAME -->" line), with only /data,
# /opt/zel/zel_flat.raw and the scheduler's address replaced, and run on a few hundred frames with
# one short frame among them; every picture must be byte for byte the one a local single run
# makes with the same gains, and the statuses must be the page's. Each ssh recipe runs with a
# host refusing logins, --trc with a picture that cannot be brought back, Slurm with a task
# killed: each must end with a status other than 0 and its closing check must name the frames
# lost, and its re-run (with --update) must convert those and leave the rest.
#
# As root on Debian 12 (installs parallel, openssh-server, rsync, slurm-wlm, munge and
# python3-distributed, with services kept from starting during the install; adds two users): run
# by .ci/run, or by hand after `make test` (which builds the Python module):
#   scripts/engines.sh
# Everything it starts it stops by pid, and it removes its users and scratch files, also when a
# step fails. It never touches a system sshd or munged: its daemons listen on loopback, on ports
# and sockets of their own. The package is tried in a scratch root: a zel2rgb installed here, or
# a /usr/share/zel2rgb, is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
recipes=docs/many-machines.md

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
  local packages=(parallel openssh-server rsync slurm-wlm munge dpkg-dev lintian python3-distributed) missing=() p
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

# A TCP port on loopback that no socket holds (nor was handed out here before), below the kernel's
# range of ephemeral ports: a port in that range can be taken by any connection made meanwhile
# (a Dask scheduler once found its port so taken and never came up).
taken_ports=" "
free_port() {
  local in_use=" " sl local_address rest port first_ephemeral
  read -r first_ephemeral _ </proc/sys/net/ipv4/ip_local_port_range || first_ephemeral=32768
  while read -r sl local_address rest; do
    in_use+="$((16#${local_address##*:})) "
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  local low=10000
  ((first_ephemeral - low > 1000)) || { echo "engines.sh: no room below the ephemeral ports ($first_ephemeral)" >&2; exit 1; }
  while :; do
    port=$((low + RANDOM % (first_ephemeral - low)))
    [[ $in_use == *" $port "* || $taken_ports == *" $port "* ]] && continue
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
# Debian's interpreter, which the module was built for, before any other python3.
export PATH=$scratch/client:$prefix/bin:/usr/bin:/bin:$PATH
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

# The recipe NAME of the page, as a user would paste it, with the scratch paths in.
recipe() {
  local text
  text=$(awk -v marker="<!-- recipe $1 -->" '
    !found && index($0, marker) { found = 1; match($0, /^ */); indent = RLENGTH + 4
                                  pad = ""; for (i = 0; i < indent; i++) pad = pad " "; next }
    found && !started && /^ *$/ { next }
    found { if (substr($0, 1, indent) != pad) exit; print substr($0, indent + 1); started = 1 }
  ' "$root/$recipes")
  [[ -n $text ]] || fail "$recipes has no recipe '$1'"
  sed -e "s|/opt/zel/zel_flat.raw|$scratch/gains/zel_flat.raw|g" -e "s|/data|$data|g" \
    -e "s|tcp://SCHEDULER:8786|tcp://127.0.0.1:${dask_port-8786}|g" <<<"$text"
}

data=$scratch/data
# New copies of the frames; a new working directory, or with `keep-chunks` the last one's
# chunk.NN lists alone, for a recipe that goes on from the last one.
fresh_data() {
  rm -rf "$data"
  cp -a "$scratch/frames" "$data"
  chmod 777 "$data" # both users write their pictures there, as on storage every node mounts
  if [[ ${1-} == keep-chunks ]]; then
    find "$scratch/work" -mindepth 1 -maxdepth 1 ! -name 'chunk.[0-9][0-9]' ! -name all.txt -exec rm -rf {} +
  else
    rm -rf "$scratch/work"
    mkdir "$scratch/work"
  fi
}

# Runs recipe NAME in DIR, with the shell variables VAR=VALUE an earlier recipe set; sets
# `status`, keeps its console in $scratch/work/NAME.console and .errors. With `rerun` set to a
# sed script, the recipe as the page says to run it again.
rerun=""
run_recipe() {
  local name=$1 dir=$2 text
  shift 2
  text=$(recipe "$name")
  if [[ -n $rerun ]]; then
    text=$(sed "$rerun" <<<"$text")
    echo "-- $name, run again:"
  else
    echo "-- $name:"
  fi
  sed 's/^/   /' <<<"$text"
  status=0
  (cd "$dir" && env "$@" bash -c "$text") >"$scratch/work/$name.console" \
    2>"$scratch/work/$name.errors" || status=$?
}
# The page's re-run: `--update` after `--batch`, where it is not there already.
with_update='/--update/!s/--batch/--batch --update/g'

expect_status() {
  [[ $status -eq $2 ]] || {
    sed 's/^/   stderr: /' "$scratch/work/$1.errors" >&2
    fail "recipe $1: status $status, $recipes says $2"
  }
}

# Every good frame's picture identical to the reference; none for the short frame; nothing else
# left beside the frames (no temporary, no stray file) but the lists of a recipe run there.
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
  actual=$(ls -A "$data" | grep -vx -e all.txt -e lost.txt -e jobs.log)
  [[ $(sort <<<"$expected") == "$(sort <<<"$actual")" ]] ||
    fail "recipe $name: other files beside the frames: $(comm -13 <(sort <<<"$expected") <(sort <<<"$actual") | tr '\n' ' ')"
  echo "   $compared pictures identical to the single runs', status $status"
}

short_error="ERROR reading $data/$short_name: 1000 bytes, a frame needs 307200"

# Host HOST refuses logins (its key taken away), or takes them again.
user_of() { if [[ $1 == "${hosts[0]}" ]]; then echo "${users[0]}"; else echo "${users[1]}"; fi; }
refuse() { mv "$ssh_dir/authorized/$(user_of "$1")" "$ssh_dir/authorized/$(user_of "$1").off"; }
welcome() { mv "$ssh_dir/authorized/$(user_of "$1").off" "$ssh_dir/authorized/$(user_of "$1")"; }

# The page's closing check run in DIR: it must print the frames of the file EXPECTED, in any
# order, and end with 1. Sets `lost_count`.
expect_lost() {
  local name=$1 dir=$2 expected=$3 check_status=0
  (cd "$dir" && bash -c "$(recipe lost)") >"$scratch/work/$name.lost" 2>&1 || check_status=$?
  if [[ $(sort "$scratch/work/$name.lost") != "$(sort "$expected")" ]]; then
    diff <(sort "$expected") <(sort "$scratch/work/$name.lost") | head -5 >&2
    fail "recipe $name: the closing check does not print the lost frames"
  fi
  [[ $check_status -eq 1 ]] || fail "recipe $name: the closing check ended with $check_status, not 1"
  lost_count=$(wc -l <"$expected")
  echo "   closing check: status 1, $lost_count lost: $(head -3 "$expected" | tr '\n' ' ')..."
}

# Only the short frame left without a picture: named as the recipe named it, in DIR.
expect_only_short_lost() {
  if [[ $2 == "$data" ]]; then echo "$short_name"; else echo "$data/$short_name"; fi >"$scratch/work/short.lost"
  expect_lost "$1" "$2" "$scratch/work/short.lost"
}

# The recipe's error grep printed the short frame's error line and nothing else (ERROR stays the
# line's start where the frame was named in the frames' directory).
expect_error_lines() {
  local name=$1 line=$2 printed
  printed=$(grep -v -e '^host1: ' "$scratch/work/$name.console" || true)
  [[ $printed == "$line" ]] || fail "recipe $name: its error grep printed '$printed', not '$line'"
}

# The re-run: frames up to date in the logs LOGS... as many as the last run left converted.
expect_up_to_date() {
  local name=$1 before=$2 up_to_date
  shift 2
  up_to_date=$(cat "$@" | grep -c ' : up to date$' || true)
  [[ $up_to_date -eq $((good_frames + 1 - before)) ]] ||
    fail "recipe $name: $up_to_date frames up to date on the re-run, not the $((good_frames + 1 - before)) converted before"
  echo "   re-run: $up_to_date up to date, $((before - 1)) converted, the short frame failed again"
}

step "recipe: a chunk of the list a machine over ssh; host2 refusing logins, then back"
fresh_data
refuse host2
run_recipe split-ssh "$scratch/work"
welcome host2
expect_status split-ssh 1
host1_status=0
grep -qxF "$data/$short_name" "$scratch/work/chunk.00" && host1_status=1
grep -qx "host1: $host1_status, host2: 255" "$scratch/work/split-ssh.console" ||
  fail "recipe split-ssh: '$(head -1 "$scratch/work/split-ssh.console")', not host1: $host1_status, host2: 255"
{ cat "$scratch/work/chunk.01"; grep -xF "$data/$short_name" "$scratch/work/chunk.00" || true; } >"$scratch/work/expected.lost"
expect_lost split-ssh "$scratch/work" "$scratch/work/expected.lost"
lost_before=$lost_count
rerun=$with_update run_recipe split-ssh "$scratch/work"
expect_status split-ssh 1
run_recipe chunk-errors "$scratch/work"
expect_status chunk-errors 0
expect_error_lines chunk-errors "$short_error"
# Where no frame failed, the grep prints nothing and does not fail.
mkdir "$scratch/no-errors"
grep -v '^ERROR' "$scratch/work/chunk.00.log" >"$scratch/no-errors/chunk.00.log"
run_recipe chunk-errors "$scratch/no-errors"
expect_status chunk-errors 0
expect_error_lines chunk-errors ""
expect_only_short_lost split-ssh "$scratch/work"
check_pictures split-ssh
expect_up_to_date split-ssh "$lost_before" "$scratch"/work/chunk.0[01].log

step "recipe: xargs over ssh, on the chunks of the last one; host1 refusing logins, then back"
fresh_data keep-chunks
refuse host1
run_recipe xargs-ssh "$scratch/work"
welcome host1
expect_status xargs-ssh 123
grep -q 'Permission denied' "$scratch/work/chunk.00.log" || fail "recipe xargs-ssh: no ssh complaint in chunk.00.log"
grep -q ' frames\?: ' "$scratch/work/chunk.01.log" || fail "recipe xargs-ssh: host2's log has no summary: xargs did not wait for it"
{ cat "$scratch/work/chunk.00"; grep -xF "$data/$short_name" "$scratch/work/chunk.01" || true; } >"$scratch/work/expected.lost"
expect_lost xargs-ssh "$scratch/work" "$scratch/work/expected.lost"
lost_before=$lost_count
rerun=$with_update run_recipe xargs-ssh "$scratch/work"
expect_status xargs-ssh 123
expect_only_short_lost xargs-ssh "$scratch/work"
check_pictures xargs-ssh
expect_up_to_date xargs-ssh "$lost_before" "$scratch"/work/chunk.0[01].log

step "recipe: GNU parallel, chunks piped to a batch a machine; host2 refusing logins"
fresh_data
refuse host2
run_recipe parallel-pipe "$scratch/work"
welcome host2
# The short frame's chunk failed on both hosts; the others went to host1 when host2 refused.
expect_status parallel-pipe 1
expect_only_short_lost parallel-pipe "$scratch/work"
check_pictures parallel-pipe
# The last try of each chunk: host1's, with 0, but the short frame's chunk, which failed on both.
awk -F'\t' 'NR > 1 { print $2, $7 }' "$scratch/work/jobs.log" | sort >"$scratch/work/jobs.hosts"
[[ $(grep -c '^host1 0$' "$scratch/work/jobs.hosts") -eq 1 &&
   $(grep -c -x -e 'host1 1' -e 'host2 255' "$scratch/work/jobs.hosts") -eq 1 ]] ||
  fail "recipe parallel-pipe: not host1's 0 and the failed chunk's last try in jobs.log: $(tr '\n' ',' <"$scratch/work/jobs.hosts")"
run_recipe pipe-errors "$scratch/work"
expect_status pipe-errors 0
if grep -qx 'host1 1' "$scratch/work/jobs.hosts"; then
  expect_error_lines pipe-errors "$short_error"
else
  expect_error_lines pipe-errors ""
fi
echo "   jobs.log: $(tr '\n' ',' <"$scratch/work/jobs.hosts")"

step "recipe: GNU parallel, each frame sent and its picture brought back; host2 refusing, a picture not brought back"
fresh_data
returned=frame_010
# The picture's place taken by a directory that rsync cannot remove: its return fails.
mkdir "$data/${returned}_rgb.png"
touch "$data/${returned}_rgb.png/in-the-way"
refuse host2
run_recipe parallel-trc "$data"
welcome host2
expect_status parallel-trc 1
grep -q rsync "$scratch/work/parallel-trc.errors" ||
  fail "recipe parallel-trc: no complaint of rsync about the short frame's missing picture"
printf '%s\n' "$returned.raw" "$short_name" >"$scratch/work/expected.lost"
expect_lost parallel-trc "$data" "$scratch/work/expected.lost"
rm -r "$data/${returned}_rgb.png"
rerun='s/:::: all.txt/:::: lost.txt/' run_recipe parallel-trc "$data"
expect_status parallel-trc 1
expect_only_short_lost parallel-trc "$data"
check_pictures parallel-trc
[[ $(grep -c ' : Done!$' "$scratch/work/parallel-trc.console") -eq 1 ]] ||
  fail "recipe parallel-trc: the re-run did not convert the one lost frame alone"
for user in "${users[@]}"; do
  left=$(find "$scratch/home/$user" -name '*.raw' -o -name '*.png' | head -3)
  [[ -z $left ]] || fail "recipe parallel-trc: left on the node: $left"
done
# The pictures keep their frames' times: current for a batch with --update here.
(cd "$data" && zel2rgb --batch --update --quiet --flat "$scratch/gains/zel_flat.raw" -- *.raw) >"$scratch/work/trc.update" || true
grep -qx "$((good_frames + 1)) frames: 0 converted, 1 failed, $good_frames up to date" "$scratch/work/trc.update" ||
  fail "recipe parallel-trc: the pictures brought back are not current: $(tail -1 "$scratch/work/trc.update")"

step "recipe: Slurm job array, one chunk a task; one task killed"
fresh_data
killed_task=42
# A stand-in zel2rgb first in the tasks' PATH: the killed task's batch is cancelled under it.
mkdir -p "$scratch/killer"
cat >"$scratch/killer/zel2rgb" <<EOF
#!/bin/sh
if [ "\$SLURM_ARRAY_TASK_ID" = $killed_task ]; then scancel "\${SLURM_ARRAY_JOB_ID}_$killed_task"; exec sleep 60; fi
exec "$prefix/bin/zel2rgb" "\$@"
EOF
chmod 755 "$scratch/killer/zel2rgb"
PATH=$scratch/killer:$PATH run_recipe slurm-array "$scratch/work"
[[ $status -ne 0 ]] || fail "recipe slurm-array: status 0 with a task killed"
echo "   sbatch --wait: status $status"
job=$(scontrol -o show job | sed -n 's/.* ArrayJobId=\([0-9]*\) .*/\1/p' | sort -un | tail -1)
[[ $job =~ ^[0-9]+$ ]] || fail "recipe slurm-array: no job array in the queue: $job"
failed_chunk=$(grep -lxF "$data/$short_name" "$scratch"/work/chunk.* | head -1)
failed_task=$((10#${failed_chunk##*.}))
[[ $failed_task -ne $killed_task ]] || fail "the short frame is in the killed task's chunk: choose another"
run_recipe slurm-failed "$scratch/work" "job=$job"
expect_status slurm-failed 0
grep -qx "task $killed_task: CANCELLED" "$scratch/work/slurm-failed.console" &&
  grep -qx "task $failed_task: FAILED" "$scratch/work/slurm-failed.console" &&
  [[ $(grep -c . "$scratch/work/slurm-failed.console") -eq 3 ]] ||
  fail "recipe slurm-failed: not task $killed_task CANCELLED, task $failed_task FAILED and its error: $(cat "$scratch/work/slurm-failed.console")"
grep -qxF "$short_error" "$scratch/work/slurm-failed.console" || fail "recipe slurm-failed: no error line"
sed 's/^/   /' "$scratch/work/slurm-failed.console"
{ cat "$scratch/work/chunk.$(printf %03d $killed_task)"; echo "$data/$short_name"; } >"$scratch/work/expected.lost"
expect_lost slurm-array "$scratch/work" "$scratch/work/expected.lost"
lost_before=$lost_count
rm -f "$scratch"/work/slurm-*.out
rerun=$with_update run_recipe slurm-array "$scratch/work"
expect_status slurm-array 1
expect_only_short_lost slurm-array "$scratch/work"
check_pictures slurm-array
expect_up_to_date slurm-array "$lost_before" "$scratch"/work/slurm-*.out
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


step "recipe: Dask, a scheduler and two workers on loopback, convert_file on each frame"
python_dir=$prefix/lib/python3/dist-packages
[[ -n $(find "$python_dir" -name 'zel2rgb*.so' 2>/dev/null) ]] ||
  fail "no Python module under $python_dir: run 'make test' first, which builds it"
dask_port=$(free_port)
mkdir "$scratch/dask"
(cd "$scratch/dask" && exec dask-scheduler --host 127.0.0.1 --port "$dask_port" --no-dashboard) \
  >"$scratch/dask/scheduler.log" 2>&1 &
pids+=($!)
# The workers are started once the scheduler listens: a scheduler that never does is named, with
# its own log, rather than seen as workers waiting to connect.
scheduler_listens() { : 2>/dev/null <>"/dev/tcp/127.0.0.1/$dask_port"; }
wait_for "the Dask scheduler" 60 "$scratch/dask/scheduler.log" scheduler_listens
for worker in 1 2; do
  (cd "$scratch/dask" && PYTHONPATH=$python_dir exec dask-worker "tcp://127.0.0.1:$dask_port" \
    --host 127.0.0.1 --nthreads "$(( ($(nproc) + 1) / 2 ))" --no-dashboard --no-nanny \
    --local-directory "$scratch/dask/worker-$worker") >"$scratch/dask/worker-$worker.log" 2>&1 &
  pids+=($!)
done
two_workers() {
  python3 -c "from dask.distributed import Client
with Client('tcp://127.0.0.1:$dask_port', timeout=5) as c: assert len(c.scheduler_info()['workers']) == 2"
}
wait_for "the Dask workers" 60 "$scratch/dask/worker-2.log" two_workers
fresh_data
PYTHONPATH=$python_dir run_recipe dask "$scratch/work"
expect_status dask 1
# Its failures (Dask's own log lines aside): the short frame's alone, with its name.
grep -qxF "$data/$short_name: $short_error" "$scratch/work/dask.errors" &&
  [[ $(grep -c "^$data/" "$scratch/work/dask.errors") -eq 1 ]] ||
  fail "recipe dask: not the short frame's failure alone, with its name: $(grep -v '^20..-' "$scratch/work/dask.errors" | head -5)"
check_pictures dask
rm "$scratch/work/zel_dask.py"
for worker in 1 2; do
  grep -q 'Starting established connection' "$scratch/dask/worker-$worker.log" ||
    fail "Dask worker $worker never joined: $(tail -3 "$scratch/dask/worker-$worker.log")"
done

# Into a root of its own (dpkg --root, with a status database of its own), so that a zel2rgb
# package or a /usr/share/zel2rgb already on this machine is neither in the way nor touched.
step "the Debian package: make deb's script with lintian, dpkg -i into a scratch root, a conversion, dpkg -r"
mkdir "$scratch/deb"
bash scripts/deb.sh build "$scratch/deb" | sed 's/^/   /' # with lintian, failing on a warning
deb=$(echo "$scratch"/deb/zel2rgb_*.deb)
# docs/install.md names the package's dependencies, without their versions.
depends=$(dpkg-deb -f "$deb" Depends | sed 's/ ([^)]*)//g')
grep -qxF "    Depends: $depends" docs/install.md ||
  fail "docs/install.md does not name the package's dependencies: Depends: $depends"
deb_root=$scratch/deb/root
mkdir -p "$deb_root/var/lib/dpkg/info" "$deb_root/var/lib/dpkg/updates"
touch "$deb_root/var/lib/dpkg/status"
# The dependencies are this machine's libraries, which the scratch root's database does not list.
deb_dpkg() { dpkg --root="$deb_root" --log=/dev/null --force-depends "$@"; }
deb_dpkg -i "$deb" >/dev/null 2>&1 || deb_dpkg -i "$deb"
# Found through PATH, the gains under the root's /usr/share/zel2rgb/, as below /usr.
install -D -m 644 "$scratch/gains/zel_flat.raw" "$deb_root/usr/share/zel2rgb/zel_flat.raw"
mkdir "$scratch/deb/run"
cp "$scratch/frames/frame_003.raw" "$scratch/deb/run/"
console=$(cd "$scratch/deb/run" && PATH=$deb_root/usr/bin:/usr/bin:/bin zel2rgb frame_003.raw) ||
  fail "the installed zel2rgb failed: $console"
[[ $console == "$("$prefix/bin/zel2rgb" --version | head -n 1)"$'\n\n'"frame_003.raw -> frame_003_rgb.png : Done!" ]] ||
  fail "the installed zel2rgb printed: $console"
cmp "$scratch/deb/run/frame_003_rgb.png" "$scratch/reference/frame_003_rgb.png"
[[ -f $deb_root/usr/share/man/man1/zel2rgb.1.gz ]] || fail "no manual page installed"
packaged=$(dpkg --root="$deb_root" -L zel2rgb)
rm "$deb_root/usr/share/zel2rgb/zel_flat.raw"
deb_dpkg -r zel2rgb >/dev/null
[[ $(dpkg-query --root="$deb_root" -W -f='${Status}' zel2rgb 2>/dev/null || true) != *" installed" ]] ||
  fail "zel2rgb still installed after dpkg -r"
left=$(while IFS= read -r path; do
  if [[ -e $deb_root$path && ! (-d $deb_root$path && $path != */zel2rgb) ]]; then echo "$path"; fi
done <<<"$packaged")
[[ -z $left ]] || fail "dpkg -r left: $left"
echo "   $(grep -c . <<<"$packaged") paths installed, converted as the single run, removed without a trace"

step "done: every recipe ran as $recipes says, broke as machines break and was completed by its re-run"
