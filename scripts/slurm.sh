#!/usr/bin/env bash
# A Slurm cluster of one machine, for the tests that launch nodes through
# srun and for trying the launcher by hand: the controller and one compute
# daemon on this host, no cgroups, state and logs under one folder.
#   scripts/slurm.sh install   install slurm-wlm and munge (apt)
#   scripts/slurm.sh start     write the configuration, start munged,
#                              slurmctld and slurmd, wait for the node, try srun
#   scripts/slurm.sh stop      stop the three daemons
#   scripts/slurm.sh status    say what runs; exit 0 only if srun can be used
# Every subcommand may be repeated. Runs as root (the daemons run as root
# too, munged as its own user). ZUV_SLURM_DIR moves the state folder.
set -euo pipefail

base=${ZUV_SLURM_DIR:-/var/lib/zuv-slurm}
conf=/etc/slurm/slurm.conf
marker="# Written by scripts/slurm.sh"
munge_key=/etc/munge/munge.key
munge_pid=/run/munge/munged.pid
node=$(hostname -s)
# How many single-task job steps may share one CPU: tests run several nodes
# at once and a node mostly waits on its agent, so a two-core machine must
# still run four steps side by side.
share=4

say() { echo "slurm.sh: $*" >&2; }
die() { say "error: $*"; exit 1; }

# gone PID: the process has exited (a zombie has: a killed daemon's parent
# may reap it late).
gone() { ! [ -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }

# pid_alive PIDFILE NAME: the process the file names runs and is NAME.
pid_alive() {
  local pid
  [ -r "$1" ] && pid=$(cat "$1" 2>/dev/null) && [ -n "$pid" ] &&
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && ! gone "$pid"
}

# wait_for SECONDS COMMAND...: polls COMMAND every half second until it
# succeeds; fails when the time is up.
wait_for() {
  local limit=$(($1 * 2)) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}

need_root() {
  [ "$(id -u)" = 0 ] || die "must run as root (the daemons run as root)"
}

need_installed() {
  local c
  for c in srun sinfo scontrol slurmctld slurmd munged munge unmunge; do
    command -v "$c" >/dev/null || die "$c is missing: run scripts/slurm.sh install"
  done
}

cmd_install() {
  if command -v srun >/dev/null && command -v slurmctld >/dev/null &&
     command -v slurmd >/dev/null && command -v munged >/dev/null; then
    say "slurm-wlm and munge are installed"
    return
  fi
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  if ! apt-cache show slurm-wlm munge >/dev/null 2>&1; then
    say "apt-get update (slurm-wlm not in the package lists)"
    $sudo apt-get update -qq </dev/null
  fi
  say "apt-get install slurm-wlm munge"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq slurm-wlm munge \
    </dev/null >/dev/null || die "apt-get install slurm-wlm munge failed"
}

munge_works() { munge -n </dev/null | unmunge >/dev/null; }

start_munge() {
  if [ ! -s "$munge_key" ]; then
    say "creating $munge_key"
    install -d -o munge -g munge -m 0700 /etc/munge
    mungekey --create --keyfile="$munge_key" || die "could not create $munge_key"
  fi
  chown munge:munge "$munge_key"
  chmod 0400 "$munge_key"
  install -d -o munge -g munge -m 0755 /run/munge
  install -d -o munge -g munge -m 0700 /var/lib/munge /var/log/munge
  if pid_alive "$munge_pid" munged; then
    say "munged runs"
  else
    say "starting munged"
    runuser -u munge -- munged || die "munged did not start (see /var/log/munge/munged.log)"
  fi
  wait_for 10 munge_works || die "munge does not answer (see /var/log/munge/munged.log)"
}

memory_mb() { awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo; }

# The configuration for this host. SlurmdParameters=config_overrides makes
# slurmd take the CPU count below as given instead of checking it against
# the hardware, so the node never drains over a mismatch. InactiveLimit
# ends a job whose srun was killed outright (SIGKILL does not let srun
# cancel its step), so such a step does not run and hold its CPU forever.
render_conf() {
  cat <<EOF
$marker; it is rewritten by each 'scripts/slurm.sh start'.
ClusterName=zuv
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
StateSaveLocation=$base/ctld
SlurmdSpoolDir=$base/slurmd
SlurmctldPidFile=$base/run/slurmctld.pid
SlurmdPidFile=$base/run/slurmd.pid
SlurmctldLogFile=$base/log/slurmctld.log
SlurmdLogFile=$base/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
SlurmctldTimeout=30
SlurmdTimeout=30
MessageTimeout=10
InactiveLimit=20
KillWait=5
MinJobAge=30
Waittime=0
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$(memory_mb) State=UNKNOWN
PartitionName=main Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:$share
EOF
}

# Writes the configuration; sets conf_changed when it differs from the one
# in place, so running daemons know to restart.
conf_changed=0
write_conf() {
  local want
  want=$(render_conf)
  if [ -e "$conf" ]; then
    head -n 1 "$conf" | grep -qF "$marker" ||
      die "$conf exists and was not written by this script; not touching it"
    [ "$(cat "$conf")" = "$want" ] && return
  fi
  say "writing $conf"
  install -d /etc/slurm
  printf '%s\n' "$want" >"$conf"
  conf_changed=1
}

stop_daemon() {
  local name=$1 pidfile=$2 pid
  pid_alive "$pidfile" "$name" || return 0
  pid=$(cat "$pidfile")
  say "stopping $name ($pid)"
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_for 20 gone "$pid"; then
    say "$name ignores SIGTERM; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    wait_for 5 gone "$pid" || die "$name ($pid) does not die"
  fi
}

# The node as the controller sees it: idle, mixed or allocated all mean it
# takes work.
node_state() { sinfo -h -n "$node" -o %t 2>/dev/null | head -n 1; }
node_up() { case "$(node_state)" in idle | mix | alloc) return 0 ;; esac; return 1; }

show_logs() {
  local f
  for f in "$base/log/slurmctld.log" "$base/log/slurmd.log"; do
    [ -r "$f" ] && { say "last lines of $f:"; tail -n 15 "$f" >&2; }
  done
  return 0
}

cmd_start() {
  need_root
  need_installed
  start_munge
  install -d -m 0755 "$base" "$base/ctld" "$base/slurmd" "$base/run" "$base/log"
  write_conf
  if [ "$conf_changed" = 1 ]; then
    stop_daemon slurmd "$base/run/slurmd.pid"
    stop_daemon slurmctld "$base/run/slurmctld.pid"
  fi
  # A controller or compute daemon that starts afresh forgets the jobs of
  # an earlier life (-c): they belonged to a session that is gone.
  if pid_alive "$base/run/slurmctld.pid" slurmctld; then
    say "slurmctld runs"
  else
    say "starting slurmctld"
    slurmctld -c </dev/null || { show_logs; die "slurmctld did not start"; }
  fi
  wait_for 30 scontrol ping ||
    { show_logs; die "slurmctld does not answer scontrol ping"; }
  if pid_alive "$base/run/slurmd.pid" slurmd; then
    say "slurmd runs"
  else
    say "starting slurmd"
    slurmd -c </dev/null || { show_logs; die "slurmd did not start"; }
  fi
  say "waiting for node $node to be idle"
  if ! wait_for 15 node_up; then
    # A node left down or drained by an earlier life is put back to work.
    say "node $node is '$(node_state)'; resuming it"
    scontrol update NodeName="$node" State=RESUME >/dev/null 2>&1 || true
    wait_for 30 node_up ||
      { show_logs; die "node $node is '$(node_state)', not idle, after 45 s"; }
  fi
  say "trying srun --ntasks=1 --quiet true"
  timeout 60 srun --ntasks=1 --quiet true </dev/null ||
    { show_logs; die "srun --ntasks=1 true failed"; }
  say "cluster ready: node $node, partition main, $(nproc) CPUs shared by $share"
}

cmd_stop() {
  need_root
  stop_daemon slurmd "$base/run/slurmd.pid"
  stop_daemon slurmctld "$base/run/slurmctld.pid"
  stop_daemon munged "$munge_pid"
}

cmd_status() {
  local ok=0 name pidfile
  for name in munged slurmctld slurmd; do
    case $name in
      munged) pidfile=$munge_pid ;;
      *) pidfile=$base/run/$name.pid ;;
    esac
    if pid_alive "$pidfile" "$name"; then
      echo "$name: running ($(cat "$pidfile"))"
    else
      echo "$name: stopped"
      ok=1
    fi
  done
  if command -v sinfo >/dev/null && sinfo >/dev/null 2>&1; then
    echo "node $node: $(node_state)"
    node_up || ok=1
  else
    echo "sinfo: controller not reachable"
    ok=1
  fi
  return $ok
}

case "${1:-}" in
  install) cmd_install ;;
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  *) echo "usage: scripts/slurm.sh install|start|stop|status" >&2; exit 2 ;;
esac
