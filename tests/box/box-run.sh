#!/bin/bash
# box-run.sh - run one command inside the box: a throw-away user-mode Linux guest with
# SocketCAN (vcan0, more with -c), a software watchdog at /dev/watchdog (softdog), its own
# network stack (only lo, up), a private /dev, and a root file system that is an overlay
# of the host's "/" with a tmpfs upper layer. Nothing the command writes reaches the host,
# except in the host directories passed through with -b (read-write) or -r (read-only),
# which appear at the same paths. The box keeps tests from touching the host by accident;
# it is not a security boundary (root inside can mount the host's file system on purpose).
#
# Usage (as root, on the host):
#   box-run.sh [options] -- CMD [ARGS...]        run a command
#   box-run.sh [options] -s SCRIPT [ARGS...]     run a script (copied into the box)
# Options:
#   -t SECS   time limit of the command inside the box (default 120). On expiry it gets
#             SIGTERM, SIGKILL 5 s later: exit status 124 (137 if killed). The host side
#             stops the whole box SECS + 60 s (env BOX_SETUP_LIMIT; times QEL_TEST_TIME_SCALE) after start in any case.
#   -m MEM    memory of the box (default 512M; everything written to the root lives in it)
#   -c N      create N virtual CAN interfaces vcan0..vcanN-1 (default 1)
#   -k MODS   further kernel modules to load, comma separated (e.g. slcan,dummy)
#   -W OPTS   softdog module options (default "nowayout=0 soft_noboot=1 soft_margin=60":
#             an expired watchdog only logs "softdog: Triggered - Reboot ignored")
#   -a        start the system D-Bus and avahi-daemon (on lo, IPv4) before the command
#   -b DIR    pass host directory DIR through read-write at the same path (repeatable).
#             The current directory is passed through too, unless -B.
#   -r DIR    pass host directory DIR through read-only (repeatable)
#   -B        do not pass the current directory through
#   -T DIR    mount an empty tmpfs on DIR (repeatable). Always: /run, /tmp, /var/tmp, /var/log
#   -F DIR    copy the tree under host directory DIR into the box's root before the command
#             starts (DIR/etc/x becomes /etc/x); modes are kept, existing directories untouched
#   -e N=V    set environment variable N=V for the command (repeatable)
#   -L FD     the host's open descriptor FD (a socket, say) becomes the box's serial line
#             /dev/ttyS1: a byte stream between a host program and one in the box, whose
#             network has no other way out. Set the line to raw mode inside before use.
#   -K        keep the run directory (console.log, init.log, stdout, stderr, rc); print its path
#   -v        copy the box's console and init log to stderr at the end
# Exit status: the command's; 124 = time limit inside the box; 125 = the box failed (bad
# usage, could not be set up, did not boot, crashed, host-side limit), the reason and, if
# there is no status at all, the console tail on stderr.
# Needs: user-mode-linux, kmod, util-linux, mount, iproute2, procps, a C compiler; dbus,
# avahi-daemon for -a.
#
# Several boxes may run at once: each has its own run directory (mktemp) and its own id.
# The same file is the box's init (PID 1): it is copied into the run directory for that.
set -u
BOX_KVER=${BOX_KVER:-$(ls /usr/lib/uml/modules 2>/dev/null | sort -V | tail -n1)}

guest_main() {
    # Runs as PID 1 in the box. Its own view of "/" is the host's root (hostfs): it is made
    # read-only first thing, so that only the run directory (mounted on /run/box/out) can
    # be written. Every fork+exec costs 0.1-0.2 s here, so external commands are batched
    # (mount -a, ip -batch, one tar) and the rest uses bash builtins.
    local R=${BOX_DIR:?} O=/run/box/out N=/run/box/root up _ v wd
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    exec </dev/null
    mount -t proc proc /proc
    mount -a -T "$R/fstab.1" || guest_halt # sysfs, tmpfs /run, the run directory
    mount -o remount,ro / || guest_halt
    exec >>"$O/init.log" 2>&1
    set -x
    . "$O/box.conf" # TIMEOUT, MODULES
    insmod "/usr/lib/uml/modules/$BOX_KVER/kernel/fs/overlayfs/overlay.ko" ||
        guest_fail "cannot load the overlay module"
    mkdir -p /run/box/upper /run/box/work $N
    # overlay root, proc/sys/dev/run, tmpfs dirs, pass-throughs
    mount -a -T "$O/fstab.2" || guest_fail "cannot mount the root (see init.log)"
    tar -x -p --numeric-owner --no-overwrite-dir -C $N -f "$O/seed.tar" ||
        guest_fail "cannot place the files"
    modprobe -d $N -C "$O/modprobe.conf" -a $MODULES ||
        guest_fail "cannot load the kernel modules: $MODULES"
    # The kernel's own watchdog driver holds the legacy /dev/watchdog node but cannot be
    # opened without a helper on the host; the name points at softdog instead.
    for wd in /sys/class/watchdog/watchdog*; do
        [ -e "$wd" ] && ln -sfn "${wd##*/}" /dev/watchdog
        break
    done
    [ -c /dev/watchdog ] || guest_fail "no softdog at /dev/watchdog"
    echo box >/proc/sys/kernel/hostname
    ip -batch "$O/ip.batch" || guest_fail "cannot set up the network" # lo up, vcan0..
    set +x
    read -r up _ </proc/uptime
    echo "box: starting the command at uptime $up"
    for v in $(compgen -e); do unset "$v"; done # drop what the kernel command line set
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        TERM=dumb LANG=C.UTF-8 USER=root LOGNAME=root
    timeout -k 5 "$TIMEOUT" chroot $N /bin/bash /run/box/job.sh \
        </dev/null >"$O/stdout" 2>"$O/stderr"
    echo "$?" >"$O/rc"
    read -r up _ </proc/uptime
    echo "box: command exited $(<"$O/rc") at uptime $up"
    guest_halt
}

guest_fail() { # the box could not be set up: status 125, the reason on stderr
    echo "box: $*" >&2
    echo "box: $*" >"$O/stderr"
    : >"$O/stdout"
    echo 125 >"$O/rc"
    guest_halt
}

guest_halt() {
    sync
    halt -f -d
    poweroff -f -d
    echo o >/proc/sysrq-trigger
    while :; do sleep 3600; done
}

if [ "$$" = 1 ] && [ -n "${BOX_DIR:-}" ]; then
    guest_main
fi

# ---------------------------------------------------------------- host side
die() { echo "box-run: $*" >&2; exit 125; }
usage() { sed -n '2,/^set -u/p' "$0" | sed 's/^# \{0,1\}//;/^set -u/d' >&2; exit 125; }

HERE=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
TIMEOUT=120 MEM=512M NVCAN=1 EXTRA_MODULES="" KEEP=0 VERBOSE=0 BIND_CWD=1 SCRIPT=""
SOFTDOG_OPTS="nowayout=0 soft_noboot=1 soft_margin=60" SERVICES=0 HOST_LINE=""
TMPFS_DIRS=(/tmp /var/tmp /var/log) RW_DIRS=() RO_DIRS=() ENVS=() FILE_DIRS=()
while getopts "t:m:c:k:W:ab:r:BT:F:e:s:L:Kvh" opt; do
    case $opt in
    t) TIMEOUT=$OPTARG ;;
    m) MEM=$OPTARG ;;
    c) NVCAN=$OPTARG ;;
    k) EXTRA_MODULES=$OPTARG ;;
    W) SOFTDOG_OPTS=$OPTARG ;;
    a) SERVICES=1 ;;
    b) RW_DIRS+=("$(readlink -f "$OPTARG")") ;;
    r) RO_DIRS+=("$(readlink -f "$OPTARG")") ;;
    B) BIND_CWD=0 ;;
    T) TMPFS_DIRS+=("$OPTARG") ;;
    F) FILE_DIRS+=("$(readlink -f "$OPTARG")") ;;
    e) ENVS+=("$OPTARG") ;;
    s) SCRIPT=$OPTARG ;;
    L) HOST_LINE=$OPTARG ;;
    K) KEEP=1 ;;
    v) VERBOSE=1 ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ -n "$SCRIPT" ] || [ $# -gt 0 ] || usage
[[ $TIMEOUT =~ ^[0-9]+$ ]] && [ "$TIMEOUT" -gt 0 ] || die "bad -t $TIMEOUT"
[[ $NVCAN =~ ^[0-9]+$ ]] || die "bad -c $NVCAN"
[[ $EXTRA_MODULES =~ ^[A-Za-z0-9_,-]*$ ]] || die "bad -k $EXTRA_MODULES"
[[ $SOFTDOG_OPTS =~ ^[A-Za-z0-9_=\ ]*$ ]] || die "bad -W $SOFTDOG_OPTS"
[ -z "$HOST_LINE" ] || { [[ $HOST_LINE =~ ^[0-9]+$ ]] && [ "$HOST_LINE" -gt 2 ] && [ -e "/proc/self/fd/$HOST_LINE" ]; } ||
    die "bad -L $HOST_LINE: not an open descriptor above 2"
for e in "${ENVS[@]}"; do [[ $e =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || die "bad -e $e"; done
[ "$(id -u)" = 0 ] || die "must run as root"
command -v linux.uml >/dev/null || die "linux.uml not found (apt-get install user-mode-linux)"
[ -n "$BOX_KVER" ] || die "no /usr/lib/uml/modules/<version>"
KMOD_DIR=/usr/lib/uml/modules/$BOX_KVER
[ -f "$KMOD_DIR/kernel/fs/overlayfs/overlay.ko" ] || die "no overlay module in $KMOD_DIR"
CC=${CC:-cc}
command -v "$CC" >/dev/null || die "no C compiler ($CC) for the ptrace wrapper"
CWD=$(pwd -P)
case $CWD in / | /run | /run/* | /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) BIND_CWD=0 ;; esac
[ $BIND_CWD = 1 ] && RW_DIRS+=("$CWD")
for d in "${TMPFS_DIRS[@]}" "${RW_DIRS[@]}" "${RO_DIRS[@]}"; do
    case $d in /*) ;; *) die "not an absolute path: $d" ;; esac
    case $d in *[[:space:],\\]*) die "no spaces, commas or backslashes in paths, please: $d" ;; esac
    case $d in / | /run | /run/* | /var/run | /var/run/* | /proc | /proc/* | /sys | /sys/* | /dev | /dev/*)
        die "$d: cannot be passed through or replaced" ;;
    esac
done
for d in "${RW_DIRS[@]}" "${RO_DIRS[@]}" "${FILE_DIRS[@]}"; do
    [ -d "$d" ] || die "not a directory: $d"
done
# Files copied in land after the pass-throughs are mounted: none may go into one of them.
for f in "${FILE_DIRS[@]}"; do
    for d in "${RW_DIRS[@]}" "${RO_DIRS[@]}"; do
        [ -e "$f$d" ] || [ -L "$f$d" ] && die "-F $f has files in $d, which is the host's"
    done
done

RUNDIR=$(mktemp -d "${BOX_TMPDIR:-${TMPDIR:-/tmp}}/qel-box.XXXXXX") || die "mktemp failed"
[ -n "$RUNDIR" ] && [ -d "$RUNDIR" ] || die "no run dir"
case $RUNDIR in *[[:space:],\\]*) rm -rf "$RUNDIR"; die "bad run dir $RUNDIR" ;; esac
chmod 755 "$RUNDIR"
cleanup() { [ $KEEP = 1 ] || rm -rf "$RUNDIR"; }
fail() { echo "box-run: $*" >&2; cleanup; exit 125; }
trap 'cleanup; exit 125' INT TERM HUP

cp "$(readlink -f "${BASH_SOURCE[0]}")" "$RUNDIR/init" && chmod 755 "$RUNDIR/init" || fail "cannot copy init"
# The user-mode kernel cannot restore the vector registers of its processes on a host CPU
# whose XSAVE area is larger than it expects (AVX-512, AMX); see xstate_preload.c.
"$CC" -O2 -shared -fPIC -o "$RUNDIR/xstate_preload.so" "$HERE/xstate_preload.c" ||
    fail "cannot build $HERE/xstate_preload.c"

MODULES="can can-raw can-bcm vcan softdog ${EXTRA_MODULES//,/ }"
printf 'TIMEOUT=%q\nMODULES=%q\n' "$TIMEOUT" "$MODULES" >"$RUNDIR/box.conf"
echo "options softdog $SOFTDOG_OPTS" >"$RUNDIR/modprobe.conf"
N=/run/box/root
{
    echo "sysfs /sys sysfs defaults 0 0"
    echo "box /run tmpfs mode=755 0 0"
    echo "hostfs /run/box/out hostfs X-mount.mkdir,$RUNDIR 0 0"
} >"$RUNDIR/fstab.1"
{
    echo "overlay $N overlay lowerdir=/,upperdir=/run/box/upper,workdir=/run/box/work 0 0"
    echo "proc $N/proc proc defaults 0 0"
    echo "sysfs $N/sys sysfs defaults 0 0"
    echo "/dev $N/dev none rbind 0 0"
    echo "devpts $N/dev/pts devpts newinstance,ptmxmode=0666,X-mount.mkdir 0 0"
    echo "tmpfs $N/dev/shm tmpfs mode=1777,X-mount.mkdir 0 0"
    echo "tmpfs $N/run tmpfs mode=755 0 0"
    # Sorted by mount point, so that a parent is mounted before anything inside it.
    {
        for d in "${TMPFS_DIRS[@]}"; do
            case $d in /tmp | /var/tmp) m=1777 ;; *) m=755 ;; esac
            echo "$d tmpfs $N$d tmpfs mode=$m,X-mount.mkdir 0 0"
        done
        for d in "${RW_DIRS[@]}"; do echo "$d hostfs $N$d hostfs X-mount.mkdir,$d 0 0"; done
        for d in "${RO_DIRS[@]}"; do echo "$d hostfs $N$d hostfs ro,X-mount.mkdir,$d 0 0"; done
    } | LC_ALL=C sort -u -k1,1 | cut -d' ' -f2-
} >"$RUNDIR/fstab.2"
{
    echo "link set lo up"
    [ $SERVICES = 1 ] && echo "link set lo multicast on"
    for ((i = 0; i < NVCAN; i++)); do
        echo "link add dev vcan$i type vcan"
        echo "link set up vcan$i"
    done
} >"$RUNDIR/ip.batch"

# Everything the box's root gets on top of the host's: a few /dev links, the kernel's
# modules where modprobe looks for them, the job, then the caller's files (-F).
S=$RUNDIR/seed
mkdir -p "$S/dev" "$S/usr/lib/modules" "$S/run/box" || fail "cannot make $S"
chmod 755 "$S" "$S/dev" "$S/usr" "$S/usr/lib" "$S/usr/lib/modules" "$S/run" "$S/run/box"
ln -s /proc/self/fd "$S/dev/fd"
ln -s /proc/self/fd/0 "$S/dev/stdin"
ln -s /proc/self/fd/1 "$S/dev/stdout"
ln -s /proc/self/fd/2 "$S/dev/stderr"
ln -s "$KMOD_DIR" "$S/usr/lib/modules/$BOX_KVER"
if [ $SERVICES = 1 ]; then
    printf '%s\n' "[server]" "use-ipv6=no" "[publish]" "publish-hinfo=no" \
        "publish-workstation=no" >"$S/run/box/avahi-daemon.conf"
fi
{
    echo '#!/bin/bash'
    for e in "${ENVS[@]}"; do printf 'export %q\n' "$e"; done
    if [ $SERVICES = 1 ]; then
        echo 'mkdir -p /run/dbus'
        echo 'dbus-daemon --system --fork >/dev/null || { echo "box: dbus-daemon did not start" >&2; exit 125; }'
        echo 'avahi-daemon -D -f /run/box/avahi-daemon.conf || { echo "box: avahi-daemon did not start" >&2; exit 125; }'
    fi
    printf 'cd %q 2>/dev/null || cd /\n' "$CWD"
    if [ -n "$SCRIPT" ]; then
        cp "$SCRIPT" "$S/run/box/script" || fail "cannot read $SCRIPT"
        chmod 755 "$S/run/box/script"
        printf 'exec /run/box/script'
    else
        printf 'exec'
    fi
    printf ' %q' "$@"
    echo
} >"$S/run/box/job.sh"
# The archive names what is inside each tree, never "." itself: that would set the mode
# of the box's "/" to the mode of the tree.
pack() { # pack TAR-OPTION DIR
    local top=()
    mapfile -t top < <(cd "$2" && ls -A)
    [ ${#top[@]} -eq 0 ] && return 0
    tar "$1" --numeric-owner -f "$RUNDIR/seed.tar" -C "$2" -- "${top[@]}"
}
pack -c "$S" || fail "cannot pack $S"
for d in "${FILE_DIRS[@]}"; do pack -r "$d" || fail "cannot pack $d"; done

# If linux.uml itself dies by SIGKILL, some of its host helper processes survive (it puts
# itself in a process group of its own, out of reach of 'timeout'); they carry our umid.
UMID="qelbox-$$-$RANDOM"
reap_uml() {
    local pg p
    pg=$(cat "$RUNDIR/$UMID/pid" 2>/dev/null) || return 0
    for p in $(pgrep -g "$pg" 2>/dev/null); do
        tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q "umid=$UMID " &&
            kill -KILL "$p" 2>/dev/null
    done
}
ulimit -c 0
# Boot, set-up and halt take a few seconds; far more on a loaded host (BOX_SETUP_LIMIT seconds;
# by default 60 s times QEL_TEST_TIME_SCALE).
. "$HERE/../support/time_scale.sh"
HARD_LIMIT=$((TIMEOUT + ${BOX_SETUP_LIMIT:-$(scaled_seconds 60)}))
# On expiry (or when this script gets INT/TERM/HUP) linux.uml gets SIGTERM, on which it
# halts and ends its helper processes; SIGKILL follows 10 s later.
(cd "$RUNDIR" && exec timeout -k 10 "$HARD_LIMIT" env LD_PRELOAD="$RUNDIR/xstate_preload.so" \
    linux.uml mem="$MEM" root=/dev/root rootfstype=hostfs rootflags=/ rw \
    init="$RUNDIR/init" umid="$UMID" uml_dir="$RUNDIR" \
    con=null ssl=null con0=fd:0,fd:1 ${HOST_LINE:+ssl1=fd:$HOST_LINE} quiet BOX_DIR="$RUNDIR" BOX_KVER="$BOX_KVER") \
    </dev/null >"$RUNDIR/console.log" 2>&1 &
UML_PID=$!
trap 'kill -TERM $UML_PID 2>/dev/null; wait $UML_PID; reap_uml; cleanup; exit 125' INT TERM HUP
wait $UML_PID
UML_RC=$?
trap - INT TERM HUP
reap_uml

if [ -f "$RUNDIR/rc" ]; then
    RC=$(cat "$RUNDIR/rc")
    cat "$RUNDIR/stdout"
    cat "$RUNDIR/stderr" >&2
else
    RC=125
    echo "box-run: the box reported no exit status (linux.uml exit $UML_RC;" \
        "124 = host-side limit of ${HARD_LIMIT}s). Console and init log tail:" >&2
    tail -n 25 "$RUNDIR/console.log" "$RUNDIR/init.log" >&2 2>/dev/null
fi
if [ $VERBOSE = 1 ]; then
    echo "---- console.log" >&2; cat "$RUNDIR/console.log" >&2
    echo "---- init.log" >&2; cat "$RUNDIR/init.log" >&2
fi
[ $KEEP = 1 ] && echo "box-run: run dir kept: $RUNDIR" >&2
cleanup
exit "$RC"
