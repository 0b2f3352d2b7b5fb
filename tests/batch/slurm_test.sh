#!/bin/sh
# bpbatch --slurm on a real one-node cluster made here: a munge key and a slurm.conf for this
# machine in a folder of its own, munged, slurmctld and slurmd started
# here on free ports and stopped by their process numbers; SLURM_CONF points every Slurm command
# at it, so that none looks for a cluster elsewhere. The largest array is small, so that the
# batch is split into several submissions. One task fails, one is cancelled before it starts;
# the batch in a folder whose name has a space; the collect step, queued behind the tasks, names both and the command that submits only them
# again; once resubmitted, --collect says the batch is complete and every output is the bytes of
# the runs alone. Everything started here stops by itself.
# Usage: slurm_test.sh BPBATCH TRAINER EXAMPLES_DIR [FILES]
#   FILES (by hand, not in CI): also a batch of that many run files, one array task each, under
#   the default largest array (1001), submitted and collected; its seconds are printed.
set -eu
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
bpbatch=$(absolute "$1") trainer=$(absolute "$2") examples=$(absolute "$3") many=${4:-}
skip() { echo "slurm test skipped: $*"; exit 77; }
fail() { echo "slurm test: $*" >&2; [ -z "${cluster:-}" ] || tail -n 20 "$cluster"/*.log >&2 || true; exit 1; }

[ "$(id -u)" = 0 ] || skip "the daemons run as root here"
for tool in munged slurmctld slurmd sbatch scontrol squeue scancel sinfo /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || skip "$tool is not installed (Debian: slurm-wlm munge)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/bp-slurm-XXXXXX")
cluster="$tmp/cluster"  # slurm.conf takes no spaces in its paths
pids=
# Asked to end, then ended if still there after five seconds: the daemons (by the numbers in
# their pid files) and the timeouts that bound them.
stop() {  # PID...
  for pid; do kill "$pid" 2>/dev/null || true; done
  tries=0
  for pid; do
    while kill -0 "$pid" 2>/dev/null && [ $tries -lt 50 ]; do tries=$((tries + 1)); sleep 0.1; done
  done
  for pid; do kill -9 "$pid" 2>/dev/null || true; done
}
cleanup() {
  [ -z "${SLURM_CONF:-}" ] || scancel --full --quiet --user=root 2>/dev/null || true
  daemons=
  for file in "$cluster"/*.pid; do
    pid=$(cat "$file" 2>/dev/null) || continue
    # Only a process of this cluster: a number left behind may have been given to another.
    grep -aqs "$cluster" "/proc/$pid/cmdline" && daemons="$daemons $pid"
  done
  stop $daemons $pids
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  [ -n "${BP_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A cluster that stops by itself: every daemon ends within this many seconds whatever happens.
life=${many:+900}
life=${life:-150}
start_cluster() {  # MAXARRAY
  mkdir -p "$cluster/state" "$cluster/spool"
  dd if=/dev/urandom of="$cluster/munge.key" bs=1024 count=1 2>/dev/null
  chmod 600 "$cluster/munge.key"
  set -- "$1" $(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  cat > "$cluster/slurm.conf" <<CONF
ClusterName=bp$$
SlurmctldHost=localhost
SlurmctldPort=$2
SlurmdPort=$3
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$cluster/munge.socket
CredType=cred/munge
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MaxArraySize=$1
MaxJobCount=20000
MinJobAge=600
KillWait=2
InactiveLimit=0
NodeName=localhost CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF="$cluster/slurm.conf"
  timeout "$life" munged -F -f --socket="$cluster/munge.socket" --key-file="$cluster/munge.key" \
    --pid-file="$cluster/munged.pid" --log-file="$cluster/munged.log" --seed-file="$cluster/munged.seed" \
    >"$cluster/munged.out" 2>&1 &
  pids="$pids $!"
  tries=0
  until [ -S "$cluster/munge.socket" ]; do
    tries=$((tries + 1)); [ $tries -lt 100 ] || fail "munged does not start"; sleep 0.1
  done
  timeout "$life" slurmctld -D -i -f "$SLURM_CONF" >"$cluster/slurmctld.log" 2>&1 &
  pids="$pids $!"
  timeout "$life" slurmd -D -f "$SLURM_CONF" -N localhost >"$cluster/slurmd.log" 2>&1 &
  pids="$pids $!"
  tries=0
  until [ "$(sinfo -h -o %t 2>/dev/null)" = idle ]; do
    tries=$((tries + 1)); [ $tries -lt 150 ] || fail "the node does not come up"; sleep 0.2
  done
}

# Waits until the job leaves the queue.
await() {  # JOBID SECONDS
  tries=0
  while [ -n "$(squeue -h -j "$1" -o %i 2>/dev/null)" ]; do
    tries=$((tries + 1)); [ $tries -lt $(($2 * 5)) ] || fail "job $1 still queued after $2 s: $(squeue)"; sleep 0.2
  done
}

if [ -n "$many" ]; then
  start_cluster 1001
  mkdir "$tmp/many" && cd "$tmp/many" && cp "$examples/sine.pat" "$examples/sine.wts" .
  i=0
  while [ $i -lt "$many" ]; do
    i=$((i + 1))
    printf '1 0.00001\nr%d.res r%d.err sine.pat sine.wts r%d.out 31 50 4 4 1 0.03 0.9\n' $i $i $i > "r$i.run"
  done
  began=$(date +%s.%N)
  BPTRAIN_SEED=5 "$bpbatch" --trainer "$trainer" --slurm array.sh --submit r*.run 2>submitted ||
    fail "submitting: $(cat submitted)"
  cat submitted
  collector=$(sed -n 's/.*the collect step, job \([0-9]*\),.*/\1/p' submitted)
  await "$collector" 850
  ended=$(date +%s.%N)
  grep -q '^bpbatch: summary in' bpbatch.d/collect.out || fail "no collect: $(cat bpbatch.d/collect.out)"
  rows=$(grep -c ',ok$' bpbatch.d/summary.csv || true)
  [ "$rows" = "$many" ] || fail "$rows of $many rows ok: $(tail -n 5 bpbatch.d/collect.out)"
  /usr/bin/python3 -c "print('slurm test: %s files, submitted and collected in %.1f s' % ($many, $ended - $began))"
  exit 0
fi

start_cluster 5
work="$tmp/work dir"
mkdir -p "$work/out" && cd "$work"
cp "$examples/sine.pat" "$examples/sine.wts" .
# Seven jobs, so two submissions of four tasks at most; job 3's log goes to a folder not made yet.
{
  echo "7 0.00001"
  for h in 2 3 4 5 6 7 8; do
    log=h$h.err
    [ $h = 4 ] && log=later/h$h.err
    echo "h$h.res $log sine.pat sine.wts h$h.out 31 200 4 $h 1 0.03 0.9"
  done
} > sweep.run

# The bytes of each run alone, with the folder there.
mkdir "$tmp/alone" && cp sine.pat sine.wts sweep.run "$tmp/alone/" && mkdir "$tmp/alone/later"
(cd "$tmp/alone" && BPTRAIN_SEED=3 "$trainer" sweep.run </dev/null >/dev/null 2>&1) || fail "the trainer alone failed"

# Held at first, so that task 6 (the second submission's second task) is cancelled before it runs.
BPTRAIN_SEED=3 timeout 60 "$bpbatch" --trainer "$trainer" --slurm array.sh --submit --slurm-opt --hold \
  --slurm-opt "--time=10" sweep.run 2>submitted || fail "submitting: $(cat submitted)"
grep -q '^#SBATCH --output="'"$work"'/bpbatch.d/slurm-%A_%a.out"$' array.sh || fail "output not quoted: $(cat array.sh)"
grep -q -- '--array' array.sh && fail "a split array names its own tasks: $(cat array.sh)"
ids=$(sed -n 's/.*, as jobs \([0-9, ]*\); the collect step, job \([0-9]*\),.*/\1 \2/p' submitted | tr -d ,)
set -- $ids
[ $# = 3 ] || fail "not two submissions and a collect step: $(cat submitted)"
first=$1 second=$2 collector=$3
squeue -h -j "$collector" -o %E | grep -q "afterany:$first" || fail "the collect step waits for nothing"
scancel "${second}_2"
scontrol release "$first" "$second" "$collector"
await "$collector" 90

out=bpbatch.d/collect.out
grep -q '^  job 3 (sweep.run run 3): trainer failed 1$' "$out" || fail "no failed task 3: $(cat "$out")"
grep -q '^bpbatch: 1 job not finished:$' "$out" || fail "the cancelled task is not named: $(cat "$out")"
grep -q '^  job 6 (sweep.run run 6)$' "$out" || fail "the cancelled task is not named: $(cat "$out")"
again=$(sed -n 's/^bpbatch: tasks that did not complete: 3,6; to submit only them again: //p' "$out")
[ "$again" = "sbatch --array=3 array.sh; sbatch --array=2 array.sh 4" ] || fail "resubmission: $(cat "$out")"

# The folder made, only those two submitted again, as printed.
mkdir later
# (--hold is in the script, so they are held too.)
resubmitted=$(eval "$(echo "$again" | sed 's/sbatch /sbatch --parsable /g')")
scontrol release $resubmitted
for id in $resubmitted; do await "$id" 60; done
"$bpbatch" --trainer "$trainer" --collect sweep.run >/dev/null 2>collected || fail "not complete: $(cat collected)"
for f in "$tmp"/alone/h*.* "$tmp"/alone/later/*; do
  name=${f#"$tmp/alone/"}
  cmp -s "$f" "$name" || fail "$name differs from the run alone"
done
grep -q ',ok$' bpbatch.d/summary.csv || fail "no row ok: $(cat bpbatch.d/summary.csv)"
echo "slurm test: passed"
