#!/bin/sh
# bpbatch --hosts for real: a client namespace and three server namespaces made here, joined by
# veth pairs, each server with its own sshd (a throwaway key, listening only on its namespace's
# address; the third one knows no key, so it refuses every login). The batch runs in the client
# namespace through GNU parallel and ssh, once copying files there and back and once in a shared
# folder; every output must be the bytes of the run files trained one after the other here.
# Then, what a cluster does to it: a machine lost after its job trained, before the files came
# back (without retries the batch fails and names the jobs; with them they run elsewhere), a
# machine dropped before the jobs start, and an interrupt while the connections are reused.
# Everything started here stops by itself.
# Usage: hosts_test.sh BPBATCH TRAINER EXAMPLES_DIR
set -eu
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
bpbatch=$(absolute "$1") trainer=$(absolute "$2") examples=$(absolute "$3")
skip() { echo "hosts test skipped: $*"; exit 77; }
fail() { echo "hosts test: $*" >&2; exit 1; }

for tool in ip sshd ssh ssh-keygen parallel rsync timeout; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || skip "$tool is not installed"
done
sshd=$(command -v sshd || echo /usr/sbin/sshd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/bp-hosts-XXXXXX")
client=bpc$$ servers="bps$$a bps$$b bps$$c"
pids=
cleanup() {
  for n in 1 2 3; do ip netns exec "$client" ssh -F "$tmp/ssh_config" -O exit "node$n" 2>/dev/null || true; done
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for ns in $client $servers; do ip netns del "$ns" 2>/dev/null || true; done
  [ -n "${BP_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

ip netns add "$client" 2>/dev/null || skip "network namespaces cannot be made here (needs root and CAP_SYS_ADMIN)"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
: > "$tmp/no_keys"
# sshd refuses to start without its privilege separation folder.
[ -d /run/sshd ] || mkdir -p /run/sshd

# The server stops by itself after three minutes even if this script is killed.
# Every command over ssh starts the login's shell, which reads the login's own startup file; so
# that a slow one does not slow every connection, the servers see an empty one in its place
# (in the mount namespace of their own that ip netns exec makes).
: > "$tmp/empty_rc"
rc="$(getent passwd "$(id -un)" | cut -d: -f6)/.bashrc"
start_sshd() {  # N
  ip netns exec "$(echo $servers | cut -d' ' -f"$1")" sh -c '
    [ ! -f "$1" ] || mount --bind "$2" "$1" || exit 1
    shift 2
    exec "$@"' sh "$rc" "$tmp/empty_rc" timeout 180 "$sshd" -D -e -f "$tmp/sshd_config$1" 2>>"$tmp/sshd$1.log" &
  pids="$pids $!"
}
answers() {  # N: until the server takes logins
  tries=0
  until ip netns exec "$client" ssh -F "$tmp/ssh_config" "node$1" true 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 50 ] || fail "sshd $1 does not answer: $(cat "$tmp/sshd$1.log")"
    sleep 0.1
  done
}

: > "$tmp/ssh_config"
: > "$tmp/hosts"
n=0
for ns in $servers; do
  n=$((n + 1))
  ip netns add "$ns"
  ip link add "c$n" netns "$client" type veth peer name s netns "$ns" 2>/dev/null ||
    skip "veth pairs between namespaces cannot be made here"
  ip -n "$client" addr add "10.77.$n.1/24" dev "c$n"
  ip -n "$ns" addr add "10.77.$n.2/24" dev s
  ip -n "$client" link set "c$n" up
  ip -n "$ns" link set s up
  ip -n "$ns" link set lo up
  cat > "$tmp/sshd_config$n" <<CONF
ListenAddress 10.77.$n.2:22
HostKey $tmp/host_key
PidFile $tmp/sshd$n.pid
AuthorizedKeysFile $tmp/$([ $n = 3 ] && echo no_keys || echo authorized_keys)
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
CONF
  start_sshd $n
  cat >> "$tmp/ssh_config" <<CONF
Host node$n
  HostName 10.77.$n.2
CONF
  [ $n = 3 ] || echo "2/node$n" >> "$tmp/hosts"
done
ip -n "$client" link set lo up
cat >> "$tmp/ssh_config" <<CONF
Host *
  User root
  IdentityFile $tmp/client_key
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  BatchMode yes
  LogLevel ERROR
  ConnectTimeout 5
  # One connection per machine, reused by every transfer: a new one costs far more than a job.
  ControlMaster auto
  ControlPath $tmp/master-%h
  ControlPersist 30
CONF

# Each server answers before the batch starts (the third one with a refusal).
answers 1
answers 2

# Six independent runs and a chain of two, in two run files; some outputs in a folder.
mkdir "$tmp/inputs"
cp "$examples/sine.pat" "$examples/sine.wts" "$tmp/inputs/"
cat > "$tmp/inputs/sweep.run" <<RUNS
6 0.00001
w4.res w4.err sine.pat sine.wts w4.out 31 300 4 4 1 0.03 0.9
w5.res w5.err sine.pat sine.wts w5.out 31 300 5 4 1
w6.res out/w6.err sine.pat sine.wts w6.out 31 300 6 4 1
h2.res h2.err sine.pat sine.wts h2.out 31 300 8 2 1
h3.res h3.err sine.pat sine.wts h3.out 31 300 8 3 1
h5.res out/h5.err sine.pat sine.wts out/h5.out 31 300 8 5 1 0.05 0.5
RUNS
cat > "$tmp/inputs/chain.run" <<RUNS
2 0.00001
c1.res c1.err sine.pat sine.wts c1.out 31 300 8 4 1 0.03 0.9
c2.res c2.err sine.pat c1.out c2.out 31 300 8 4 1
RUNS
# Three quick runs for what a cluster does to a batch.
cat > "$tmp/inputs/small.run" <<RUNS
3 0.00001
q1.res q1.err sine.pat sine.wts q1.out 31 100 4 4 1 0.03 0.9
q2.res q2.err sine.pat sine.wts q2.out 31 100 5 4 1
q3.res q3.err sine.pat sine.wts q3.out 31 100 6 4 1
RUNS

mkdir "$tmp/alone" && cp -R "$tmp/inputs/." "$tmp/alone/" && mkdir "$tmp/alone/out"
(cd "$tmp/alone" &&
  for run in sweep.run chain.run small.run; do BPTRAIN_SEED=7 "$trainer" "$run" </dev/null 2>/dev/null || exit 1; done) ||
  fail "the trainer alone failed"

check() {
  folder=$1
  for f in w4 w5 h2 h3 c1 c2; do
    for ext in res err out; do
      cmp -s "$tmp/alone/$f.$ext" "$folder/$f.$ext" || fail "$folder/$f.$ext differs from the run alone"
    done
  done
  for f in w6.res out/w6.err w6.out h5.res out/h5.err out/h5.out; do
    cmp -s "$tmp/alone/$f" "$folder/$f" || fail "$folder/$f differs from the run alone"
  done
}

check_small() {
  for f in q1 q2 q3; do
    for ext in res err out; do
      cmp -s "$tmp/alone/$f.$ext" "$1/$f.$ext" || fail "$1/$f.$ext differs from the run alone"
    done
  done
}

batch() {
  ip netns exec "$client" env PARALLEL_SSH="ssh -F $tmp/ssh_config" HOME="$tmp/home0" BPTRAIN_SEED=7 \
    timeout 90 "$bpbatch" --trainer "$trainer" --hosts "$tmp/hosts" "$@" sweep.run chain.run \
    >stdout 2>stderr || fail "bpbatch $*: status $?: $(cat stderr)"
}
mkdir "$tmp/home0"

began=$(date +%s)
took() { echo "hosts test: $1 in $(($(date +%s) - began)) s"; began=$(date +%s); }

# Files copied there and back; the machines' folders are their own.
mkdir "$tmp/copied" && cp -R "$tmp/inputs/." "$tmp/copied/" && mkdir "$tmp/copied/out"
(cd "$tmp/copied" && batch) || exit 1
check "$tmp/copied"
took copied
hosts=$(cut -f2 "$tmp/copied/bpbatch.d/parallel.joblog" | sort -u | tr '\n' ' ')
[ "$hosts" = "Host node1 node2 " ] || fail "the jobs did not run on both machines: $hosts"
grep -q '^chain.run,2,7,.*,0,c2.res c2.err c2.out,ok$' "$tmp/copied/bpbatch.d/summary.csv" ||
  fail "no summary row for the chain's second run: $(cat "$tmp/copied/bpbatch.d/summary.csv")"

# One folder that every machine sees at the same path.
mkdir "$tmp/shared" && cp -R "$tmp/inputs/." "$tmp/shared/" && mkdir "$tmp/shared/out"
(cd "$tmp/shared" && batch --shared-dir) || exit 1
check "$tmp/shared"
took shared
# A machine lost after a job trained there, before its files came back: the first copy back
# from node2 finds its sshd, and everything of that machine, gone.
cat > "$tmp/lossy_ssh" <<SSH
#!/bin/sh
case " \$* " in
  *" node2 "*"--server --sender"*)
    if mkdir "$tmp/lost" 2>/dev/null; then
      ip netns pids "$(echo $servers | cut -d' ' -f2)" | xargs -r kill -9
    fi ;;
esac
exec ssh -F "$tmp/ssh_config" "\$@"
SSH
chmod +x "$tmp/lossy_ssh"
lossy() {  # FOLDER HOSTS [OPTIONS]: status in $status, messages in FOLDER/stderr
  folder=$1 hosts=$2
  shift 2
  rm -rf "$tmp/lost" "$folder" && mkdir "$folder" && cp -R "$tmp/inputs/." "$folder/" && mkdir "$folder/out"
  status=0
  (cd "$folder" && ip netns exec "$client" env PARALLEL_SSH="$tmp/lossy_ssh" HOME="$tmp/home0" BPTRAIN_SEED=7 \
    timeout 90 "$bpbatch" --trainer "$trainer" --hosts "$hosts" "$@" small.run >stdout 2>stderr) ||
    status=$?
  [ -d "$tmp/lost" ] || fail "node2 was never lost: $(cat "$folder/stderr")"
}

# Without retries the batch fails and names the lost jobs, whose status parallel says is 0.
lossy "$tmp/unretried" "$tmp/hosts" --retries 0
[ $status = 1 ] || fail "a lost machine's jobs gave status $status: $(cat "$tmp/unretried/stderr")"
grep -q '^  job [0-9] (.*): outputs missing$' "$tmp/unretried/stderr" ||
  fail "the job whose files stayed there is not named: $(cat "$tmp/unretried/stderr")"
grep -q 'outputs missing$' "$tmp/unretried/bpbatch.d/summary.csv" ||
  fail "the summary does not say so: $(cat "$tmp/unretried/bpbatch.d/summary.csv")"
grep -q '^bpbatch: node2: [0-9]* lines\{0,1\} from ssh and rsync, kept in the logs\{0,1\} of jobs\{0,1\} [0-9, ]*$' \
  "$tmp/unretried/stderr" || fail "no line for node2's errors: $(cat "$tmp/unretried/stderr")"
took "lost, no retries"

# Node2 back, with a machine that refuses logins beside it: lost jobs go elsewhere, same bytes.
start_sshd 2
answers 2
{ cat "$tmp/hosts"; echo "2/node3"; } > "$tmp/hosts3"
lossy "$tmp/retried" "$tmp/hosts3"
[ $status = 0 ] || fail "the lost jobs were not run elsewhere: $status: $(cat "$tmp/retried/stderr")"
check_small "$tmp/retried"
grep -q '^bpbatch: trying again ' "$tmp/retried/stderr" || fail "nothing tried again: $(cat "$tmp/retried/stderr")"
if grep -q '	node3	' "$tmp/retried/bpbatch.d/parallel.joblog"; then
  grep -q '^bpbatch: node3: ' "$tmp/retried/stderr" || fail "no line for node3's refusals: $(cat "$tmp/retried/stderr")"
  grep -l 'Permission denied' "$tmp"/retried/bpbatch.d/job-*.log >/dev/null || fail "node3's refusals are in no job's log"
fi
took "lost, retried"

# Told to, bpbatch drops the machine that refuses logins before any job goes there.
start_sshd 2
answers 2
mkdir "$tmp/filtered" && cp -R "$tmp/inputs/." "$tmp/filtered/"
(cd "$tmp/filtered" && ip netns exec "$client" env PARALLEL_SSH="ssh -F $tmp/ssh_config" HOME="$tmp/home0" \
  BPTRAIN_SEED=7 timeout 90 "$bpbatch" --trainer "$trainer" --hosts "$tmp/hosts3" --filter-hosts --retries 0 \
  --shared-dir small.run >stdout 2>stderr) || fail "--filter-hosts: status $?: $(cat "$tmp/filtered/stderr")"
check_small "$tmp/filtered"
grep -q '^bpbatch: node3 does not answer; no job goes there$' "$tmp/filtered/stderr" ||
  fail "node3 was not dropped: $(cat "$tmp/filtered/stderr")"
took filtered
! grep -q '	node3	' "$tmp/filtered/bpbatch.d/parallel.joblog" || fail "a job went to node3"

# An interrupt while ssh reuses one connection per machine: the trainers there stop too.
mkdir "$tmp/stop" && cp "$tmp/inputs/sine.pat" "$tmp/inputs/sine.wts" "$tmp/stop/"
# Two jobs of a hundred long runs each (past the last record, a run file repeats it).
for n in 1 2; do
  printf '100 0\nl%d.res l%d.err sine.pat sine.wts l%d.out 31 32767 20 20 1\n' $n $n $n > "$tmp/stop/long$n.run"
done
cd "$tmp/stop"
# (timeout hands the interrupt on to bpbatch.)
ip netns exec "$client" env PARALLEL_SSH="ssh -F $tmp/ssh_config" HOME="$tmp/home0" \
  timeout 80 "$bpbatch" --trainer "$trainer" --hosts "$tmp/hosts" --shared-dir long1.run long2.run >stdout 2>stderr &
batchpid=$!
tries=0
until [ -s bpbatch.d/job-0001.log ] && [ -s bpbatch.d/job-0002.log ]; do
  tries=$((tries + 1)); [ $tries -lt 300 ] || fail "the long jobs do not start: $(cat stderr)"; sleep 0.1
done
kill -INT $batchpid
status=0
wait $batchpid || status=$?
[ $status = 130 ] || fail "interrupted, bpbatch gave $status: $(cat stderr)"
grep -q '^bpbatch: stopped on node[12]: job-000[12]' stderr || fail "no trainer stopped there: $(cat stderr)"
trainers() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$tmp/stop" ] && [ "$(readlink "$p/exe" 2>/dev/null)" = "$trainer" ] && echo "${p#/proc/}"
  done
  return 0
}
tries=0
while [ -n "$(trainers)" ]; do
  tries=$((tries + 1)); [ $tries -lt 30 ] || fail "trainers still run after the interrupt: $(trainers)"; sleep 0.1
done
took "interrupted"
echo "hosts test: passed"
