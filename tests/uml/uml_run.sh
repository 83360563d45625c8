#!/bin/sh
# Runs one test program inside a user-mode Linux kernel, which has the CAN
# stack this machine's kernel may lack: the kernel boots with this machine's
# own files as its root, loads the CAN modules, mounts pseudo-terminals,
# runs the program as root in the current folder and powers off. The
# program's exit status becomes this script's; 77 (a skip) where the kernel
# cannot be booted here, with the reason.
#   uml_run.sh PROGRAM [ARGUMENT...]
set -u

skip() {
    echo "skipped: $*"
    exit 77
}

kernel=$(command -v linux.uml || true)
[ -n "$kernel" ] || skip "no user-mode kernel (Debian's user-mode-linux package installs linux.uml)"
command -v insmod >/dev/null || [ -x /usr/sbin/insmod ] || [ -x /sbin/insmod ] || skip "no insmod (Debian's kmod package)"
# The modules of the kernel that linux.uml is.
release=$("$kernel" --version 2>/dev/null | tail -n 1)
modules=/usr/lib/uml/modules/$release/kernel
[ -d "$modules/net/can" ] || skip "no CAN modules for user-mode kernel '$release' below /usr/lib/uml/modules"
[ $# -ge 1 ] || { echo "usage: uml_run.sh PROGRAM [ARGUMENT...]" >&2; exit 2; }

# The kernel sees this machine's files, so the exchange folder is an
# ordinary one.
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk32-uml.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Only what a test needs crosses into the kernel: the kernel starts init
# with an environment of its own.
{
    echo '#!/bin/sh'
    echo "echo started >$work/started"
    echo 'mount -t proc proc /proc && mount -t sysfs sysfs /sys || exit 1'
    echo 'mkdir -p /dev/pts && mount -t devpts -o ptmxmode=666,newinstance devpts /dev/pts && ln -sf pts/ptmx /dev/ptmx'
    echo 'mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm'
    # A runtime folder for Qt that the kernel's root owns: the machine's
    # folders belong to whoever runs the tests, and Qt, seeing a folder of
    # another's, would make its own in the machine's /tmp and leave it there.
    echo 'mkdir -m 0700 /dev/shm/runtime && export XDG_RUNTIME_DIR=/dev/shm/runtime'
    # can-dev before the drivers that use it; the plug queueing discipline
    # holds a transmit queue full.
    for module in net/can/can net/can/can-raw drivers/net/can/dev/can-dev drivers/net/can/vcan \
                  drivers/net/can/vxcan drivers/net/can/slcan/slcan net/sched/sch_plug; do
        echo "insmod $modules/$module.ko 2>>$work/output"
    done
    echo 'ip link set lo up'
    for name in PATH HOME LANG LC_ALL TERM PYTHONPATH PYTHONDONTWRITEBYTECODE GTEST_FILTER GTEST_COLOR \
                GTEST_OUTPUT QT_QPA_PLATFORM VESK32_BENCH_STRACE; do
        eval "set_=\${$name+x}"
        if [ -n "$set_" ]; then
            eval "value=\$$name"
            printf "export %s='%s'\n" "$name" "$(printf '%s' "$value" | sed "s/'/'\\\\''/g")"
        fi
    done
    echo "export VESK32_IN_UML=1"
    printf "cd '%s' || exit 1\n" "$(pwd | sed "s/'/'\\\\''/g")"
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
    shift
    for argument in "$@"; do
        printf " '%s'" "$(printf '%s' "$argument" | sed "s/'/'\\\\''/g")"
    done
    echo " </dev/null >>$work/output 2>&1"
    echo "echo \$? >$work/status"
    echo 'poweroff -f'
} >"$work/init"
chmod +x "$work/init"

# The kernel's memory is a file, best on tmpfs.
memory_folder="$work"
[ -d /dev/shm ] && [ -w /dev/shm ] && memory_folder=/dev/shm
# A bound on the whole boot, run and power-off: a test that hangs fails.
# VESK32_UML_SHIM (the build gives it) is preloaded into the kernel always:
# it lets it boot where the host's XSAVE area outgrows the kernel's
# (xstate_shim.c), and passes everything through where it does not.
TMPDIR="$memory_folder" timeout "${VESK32_UML_TIMEOUT:-240}" \
    env ${VESK32_UML_SHIM:+"LD_PRELOAD=$VESK32_UML_SHIM"} "$kernel" mem=512M root=/dev/root rootfstype=hostfs rootflags=/ rw \
    init="$work/init" con=null con0=null,fd:1 quiet </dev/null >"$work/console" 2>&1
kernel_status=$?

[ -f "$work/output" ] && cat "$work/output"
if [ ! -f "$work/started" ]; then
    tail -n 20 "$work/console"
    skip "the user-mode kernel did not boot here (exit status $kernel_status)"
fi
if [ ! -f "$work/status" ]; then
    echo "uml_run: the program did not finish inside the user-mode kernel (kernel exit status $kernel_status); its console:"
    tail -n 30 "$work/console"
    exit 1
fi
exit "$(cat "$work/status")"
