#!/bin/sh
# slurm_cluster.sh start|stop DIR: starts (or stops) a one-node Slurm cluster
# on this machine, with its configuration, state and logs in DIR: munged as
# the munge user, then slurmctld and slurmd, both naming this host
# (`hostname -s`, at 127.0.0.1) and run as root. Clients reach it with
# SLURM_CONF=DIR/slurm.conf.
# Needs root and Debian's slurm-wlm and munge. Exits 0 once the node is idle
# (start) or the daemons are gone (stop), 3 when the cluster cannot start
# (the reason on standard error, the daemons' logs in DIR), 2 on a wrong argument.
usage="usage: slurm_cluster.sh start|stop DIR"
[ $# = 2 ] && [ -n "$2" ] || { echo "$usage" >&2; exit 2; }
dir=$2
case $1 in start | stop) ;; *) echo "$usage" >&2; exit 2 ;; esac

# Sends TERM to the process in pid file $1 and waits, a bounded number of
# polls, for it to end; KILL after that.
stop_pid() {
  [ -s "$1" ] || return 0
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || return 0
  n=0
  while kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  kill -9 "$pid" 2>/dev/null
  return 0
}

if [ "$1" = stop ]; then
  [ -d "$dir" ] || exit 0
  export SLURM_CONF="$dir/slurm.conf"
  scancel --quiet --full --user=root 2>/dev/null
  stop_pid "$dir/slurmd.pid"
  stop_pid "$dir/slurmctld.pid"
  stop_pid "$dir/munged.pid"  # only where this script started it
  rm -rf "$dir"
  exit 0
fi

fail() { echo "slurm_cluster.sh: Slurm cannot start here: $1" >&2; exit 3; }
[ "$(id -u)" = 0 ] || fail "it needs root"
for p in munged mungekey slurmctld slurmd sbatch sinfo; do
  command -v $p >/dev/null || PATH=$PATH:/usr/sbin command -v $p >/dev/null ||
    fail "$p is not installed (slurm-wlm, munge)"
done
PATH=$PATH:/usr/sbin
mkdir -p "$dir/ctld" "$dir/d" || fail "cannot make $dir"
dir=$(cd "$dir" && pwd)

# munge: a key readable by the munge user alone, then munged as that user,
# unless one already answers.
if ! munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1; then
  if [ ! -s /etc/munge/munge.key ]; then
    mkdir -p /etc/munge
    mungekey --create --keyfile=/etc/munge/munge.key 2>/dev/null ||
      dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 2>/dev/null ||
      fail "cannot make a munge key"
  fi
  chown munge:munge /etc/munge /etc/munge/munge.key && chmod 0700 /etc/munge &&
    chmod 0400 /etc/munge/munge.key || fail "cannot give the munge key to the munge user"
  mkdir -p /run/munge /var/lib/munge /var/log/munge
  chown munge:munge /run/munge /var/lib/munge /var/log/munge
  runuser -u munge -- munged --pid-file=/run/munge/munged.pid ||
    fail "munged does not start"
  cp /run/munge/munged.pid "$dir/munged.pid"
  n=0
  until munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1; do
    n=$((n + 1)); [ $n -lt 50 ] || fail "munged does not answer"; sleep 0.1
  done
fi

host=$(hostname -s)
# Memory that fits: half of what the machine has, in MiB.
mem=$(($(sed -n 's/^MemTotal: *\([0-9]*\) kB/\1/p' /proc/meminfo) / 2048))
cat >"$dir/slurm.conf" <<CONF || fail "cannot write $dir/slurm.conf"
ClusterName=varnimoc-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/d
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
MinJobAge=600
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$dir/slurm.conf"
slurmctld -f "$SLURM_CONF" -i || fail "slurmctld does not start (see $dir/slurmctld.log)"
slurmd -f "$SLURM_CONF" || fail "slurmd does not start (see $dir/slurmd.log)"
n=0
until [ "$(sinfo -h -o %T 2>/dev/null)" = idle ]; do
  n=$((n + 1))
  [ $n -lt 120 ] || fail "the node is not idle: $(sinfo -h -o %T 2>&1) (see $dir/*.log)"
  sleep 0.5
done
exit 0
