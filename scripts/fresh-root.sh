#!/usr/bin/env bash
# Tries the README's commands as a new user would, on a brand-new Debian 12
# root: debootstrap's minbase with git, from the mirror this machine's apt
# uses, with this checkout's committed HEAD cloned into /root/vesk32t. Each
# command runs in the root (chroot, as root, no display, no /etc/hosts),
# and the script ends with a table of each command's time and outcome.
# It takes 15 minutes and more, and fetches from the mirror: it is not part
# of CI. Run as root, with debootstrap installed:
#   scripts/fresh-root.sh [--keep] [FOLDER]
# FOLDER (default: a new folder under /var/tmp) holds the root; --keep
# leaves it there for a look afterwards. Every command's output is in
# FOLDER.logs/NN-name.log.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout="$(pwd)"
commit="$(git rev-parse --short HEAD)"

keep=false
if [[ "${1:-}" == --keep ]]; then
    keep=true
    shift
fi
[[ $(id -u) -eq 0 ]] || { echo "fresh-root: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh-root: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }
root="${1:-$(mktemp -d /var/tmp/vesk32-fresh-root.XXXXXX)}"
mkdir -p "$root"
root="$(realpath "$root")"
logs="$root.logs"
mkdir -p "$logs"

# The mirror apt already uses: the first Debian archive (not the security
# one) named in a one-line or a deb822 sources file.
mirror="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; ++i) if ($i ~ /^https?:/) print $i }' |
    grep -v security | head -n 1 || true)"
if [[ -z "$mirror" ]]; then
    mirror="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '$1 == "URIs:" { for (i = 2; i <= NF; ++i) print $i }' | grep -v security | head -n 1 || true)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

# The processes whose root is the fresh one: all of them started here.
processes_in_root() {
    local process
    for process in /proc/[0-9]*; do
        [[ "$(readlink "$process/root" 2>/dev/null)" == "$root" ]] && echo "${process#/proc/}"
    done
    return 0
}
stop_processes_in_root() {
    local pid
    for pid in $(processes_in_root); do
        kill -KILL "$pid" 2>/dev/null || true
    done
}

mounted=()
cleanup() {
    local status=$?
    stop_processes_in_root
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; --i)); do
        umount -R -l "${mounted[i]}" 2>/dev/null || true
    done
    if ! $keep; then
        if findmnt -rn -o TARGET | grep -q "^$root/"; then
            echo "fresh-root: something is still mounted below $root; it stays" >&2
        else
            rm -rf "$root"
        fi
    fi
    exit "$status"
}
trap cleanup EXIT

results=()
# One step: its time and outcome into the table, its output into a log.
record() { # name, command...
    local name="$1" started=$SECONDS status=0
    shift
    local log
    log="$logs/$(printf '%02d' $((${#results[@]} + 1)))-$(tr -c 'A-Za-z0-9\n' '_' <<<"${name:0:60}").log"
    printf 'fresh-root: %s ... ' "$name"
    "$@" >"$log" 2>&1 </dev/null || status=$?
    local outcome="ok"
    ((status == 0)) || outcome="FAILED (exit $status; $log)"
    printf '%s, %d s\n' "$outcome" "$((SECONDS - started))"
    results+=("$(printf '%-64s %6d s  %s' "$name" "$((SECONDS - started))" "$outcome")")
    ((status == 0))
}
# A command in the root, typed in the checkout by a new user.
in_root() { # command
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -c "cd /root/vesk32t && $1"
}
step() { # name, command
    record "$1" in_root "$2" || true
}

# The README's first command starts the tool and waits for it: it counts
# as done once the tool has run (on its virtual display) for five seconds,
# and is then stopped with all it started.
run_until_the_tool_runs() {
    setsid bash -c "$(declare -f in_root); root=\"\$1\"; in_root scripts/run.sh" run "$root" &
    local leader=$! pid tool since=""
    while kill -0 "$leader" 2>/dev/null; do
        tool=""
        for pid in $(processes_in_root); do
            [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */build/bin/vesk32t ]] && tool="$pid"
        done
        if [[ -z "$tool" ]]; then
            since=""
        elif ((SECONDS - ${since:=$SECONDS} >= 5)); then
            echo "fresh-root: vesk32t (pid $tool) has run for 5 s; stopping the run command"
            kill -TERM -- "-$leader" 2>/dev/null || true
            wait "$leader" 2>/dev/null || true
            sleep 1
            stop_processes_in_root
            return 0
        fi
        sleep 1
    done
    wait "$leader" 2>/dev/null || true
    echo "fresh-root: the run command ended before the tool had run for 5 s"
    return 1
}

echo "fresh-root: Debian 12 from $mirror into $root (logs in $logs)"
record "debootstrap --variant=minbase --include=git bookworm" \
    debootstrap --variant=minbase --include=git bookworm "$root" "$mirror" || exit 1
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
# The machine's /dev with its pseudo-terminals and shared memory; unmounting
# the root's copy leaves the machine's alone.
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
# The name server, for apt; no /etc/hosts, as debootstrap leaves none.
cp /etc/resolv.conf "$root/etc/resolv.conf"
record "git clone (this checkout's HEAD, $commit)" \
    git clone -q --no-local "$checkout" "$root/root/vesk32t" || exit 1
git -C "$root/root/vesk32t" checkout -q "$commit"

# The README's commands, in its order.
record "scripts/run.sh (no display; until the tool has run for 5 s)" run_until_the_tool_runs || true
step "scripts/run.sh --check-port" "scripts/run.sh --check-port"
step "scripts/test.sh" "scripts/test.sh"
step "scripts/install-deps.sh --package" "scripts/install-deps.sh --package"
step "cmake --workflow --preset package" "cmake --workflow --preset package"
step "apt-get install ./build-pkg/*.deb" "DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./build-pkg/*.deb"
step "the installed vesk32 and vesk32-sim start" "vesk32 version && vesk32-sim --help >/dev/null"
step "cc example \$(pkg-config --cflags --libs vesk32), run it" \
    "cc docs/example/vesk32_example.c \$(pkg-config --cflags --libs vesk32) -o /tmp/by_pkg_config && /tmp/by_pkg_config"
step "find_package(vesk32 1.1 REQUIRED): build the example, run it" \
    "cmake -S docs/example -B /tmp/example-build && cmake --build /tmp/example-build && /tmp/example-build/vesk32_example"
step "packaging/check-package.sh" "packaging/check-package.sh"

printf '\nfresh-root: Debian 12 from %s, commit %s\n' "$mirror" "$commit"
printf '%s\n' "${results[@]}"
! printf '%s\n' "${results[@]}" | grep -q FAILED
