#!/bin/sh
# bpbatch --hosts for real: a client namespace and two server namespaces made here, joined by
# veth pairs, each server with its own sshd (a throwaway key, listening only on its namespace's
# address). The batch runs in the client namespace through GNU parallel and ssh, once copying
# files there and back and once in a shared folder; every output must be the bytes of the run
# files trained one after the other here. Everything started here stops by itself.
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
client=bpc$$ servers="bps$$a bps$$b"
pids=
cleanup() {
  for n in 1 2; do ip netns exec "$client" ssh -F "$tmp/ssh_config" -O exit "node$n" 2>/dev/null || true; done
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
# sshd refuses to start without its privilege separation folder.
[ -d /run/sshd ] || mkdir -p /run/sshd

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
AuthorizedKeysFile $tmp/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
CONF
  # The server stops by itself after two minutes even if this script is killed.
  ip netns exec "$ns" timeout 120 "$sshd" -D -e -f "$tmp/sshd_config$n" 2>"$tmp/sshd$n.log" &
  pids="$pids $!"
  cat >> "$tmp/ssh_config" <<CONF
Host node$n
  HostName 10.77.$n.2
CONF
  echo "2/node$n" >> "$tmp/hosts"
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

# Each server answers before the batch starts.
n=0
for ns in $servers; do
  n=$((n + 1))
  tries=0
  until ip netns exec "$client" ssh -F "$tmp/ssh_config" "node$n" true 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 50 ] || fail "sshd in $ns does not answer: $(cat "$tmp/sshd$n.log")"
    sleep 0.1
  done
done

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

mkdir "$tmp/alone" && cp -R "$tmp/inputs/." "$tmp/alone/" && mkdir "$tmp/alone/out"
(cd "$tmp/alone" &&
  for run in sweep.run chain.run; do BPTRAIN_SEED=7 "$trainer" "$run" </dev/null 2>/dev/null || exit 1; done) ||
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

batch() {
  ip netns exec "$client" env PARALLEL_SSH="ssh -F $tmp/ssh_config" HOME="$tmp/home0" BPTRAIN_SEED=7 \
    timeout 90 "$bpbatch" --trainer "$trainer" --hosts "$tmp/hosts" "$@" sweep.run chain.run \
    >stdout 2>stderr || fail "bpbatch $*: status $?: $(cat stderr)"
}
mkdir "$tmp/home0"

# Files copied there and back; the machines' folders are their own.
mkdir "$tmp/copied" && cp -R "$tmp/inputs/." "$tmp/copied/" && mkdir "$tmp/copied/out"
(cd "$tmp/copied" && batch) || exit 1
check "$tmp/copied"
hosts=$(cut -f2 "$tmp/copied/bpbatch.d/parallel.joblog" | sort -u | tr '\n' ' ')
[ "$hosts" = "Host node1 node2 " ] || fail "the jobs did not run on both machines: $hosts"
grep -q '^chain.run,2,7,.*,0,c2.res c2.err c2.out$' "$tmp/copied/bpbatch.d/summary.csv" ||
  fail "no summary row for the chain's second run: $(cat "$tmp/copied/bpbatch.d/summary.csv")"

# One folder that every machine sees at the same path.
mkdir "$tmp/shared" && cp -R "$tmp/inputs/." "$tmp/shared/" && mkdir "$tmp/shared/out"
(cd "$tmp/shared" && batch --shared-dir) || exit 1
check "$tmp/shared"
echo "hosts test: passed"
