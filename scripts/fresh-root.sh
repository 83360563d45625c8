#!/usr/bin/env bash
# Tries the README's commands as a new user would, on a brand-new Debian 12
# root: debootstrap's minbase with git and sudo, from the mirror this
# machine's apt uses, an /etc/hosts as Debian's installer writes it, and an
# ordinary user, newcomer, whom sudo lets do anything without a password,
# with this checkout's committed HEAD cloned into ~newcomer/vesk32t. Each
# command runs in the root as that user (chroot, no display, no login
# session), typed as the README gives it: a step whose text the README no
# longer holds fails. The script ends with a table of each command's time
# and outcome. It takes 30 minutes and more, and fetches from the mirror:
# it is not part of CI. Run as root, with debootstrap installed:
#   scripts/fresh-root.sh [--keep] [FOLDER]
# FOLDER (default: a new folder under /var/tmp) holds the root; --keep
# leaves it there for a look afterwards. Every command's output is in
# FOLDER.logs/NN-name.log.
# The README's lines are typed into the root as they stand, $HOME and all.
# shellcheck disable=SC2016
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
user=newcomer
home=/home/$user
# A command in the root, typed in the checkout by the new user, in the
# environment an ordinary login gives (no sbin folders on PATH).
in_root() { # command
    chroot --userspec=1000:1000 "$root" /usr/bin/env -i HOME="$home" USER="$user" LOGNAME="$user" \
        TERM=dumb LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin:/usr/games \
        bash -c "cd ~/vesk32t || exit 1
$1"
}
# Succeeds when the checkout's README holds each text as it is.
in_readme() { # text...
    local text
    for text in "$@"; do
        grep -qF -- "$text" "$root$home/vesk32t/README.md" || { echo "not in the README: $text"; return 1; }
    done
}
# One step: a command typed in the root, with the README's texts that it
# types, which must be there word for word.
step() { # name, command, [README text...]
    local name="$1"
    shift
    record "$name" step_in_root "$@" || true
}
step_in_root() { # command, [README text...]
    local command="$1"
    shift
    in_readme "$@" && in_root "$command"
}
# A step of the README's own lines, typed one after the other in one shell.
readme_step() { # name, line...
    local name="$1"
    shift
    step "$name" "set -e; $(printf '%s\n' "$@")" "$@"
}

# The README's first command starts the tool and waits for it: it counts
# as done once it says that the tool's window is up (on its virtual
# display), and is then stopped as the README says, with Ctrl+C (SIGINT to
# its process group, as a terminal sends it): quietly, with nothing left
# running and no folder left in /tmp.
run_until_the_tool_runs() {
    local output="$logs/run.sh.out"
    in_readme scripts/run.sh || return 1
    local before
    before="$(ls -A "$root/tmp")"
    setsid bash -c "$(declare -f in_root); root=\"\$1\" home=\"\$2\" user=\"\$3\"; in_root scripts/run.sh" \
        run "$root" "$home" "$user" >"$output" 2>&1 &
    local leader=$!
    while kill -0 "$leader" 2>/dev/null; do
        if grep -q "^vesk32t is running; close its window or press Ctrl+C to stop$" "$output"; then
            kill -INT -- "-$leader" 2>/dev/null || true
            local status=0
            wait "$leader" 2>/dev/null || status=$?
            sleep 1
            local left_running left_in_tmp
            left_running="$(for pid in $(processes_in_root); do tr '\0' ' ' <"/proc/$pid/cmdline"; echo; done)"
            # The tool's private runtime folder stays, for its next start,
            # and so does the folder of every X server's sockets.
            left_in_tmp="$(comm -13 <(sort <<<"$before") <(ls -A "$root/tmp" | sort) |
                grep -v '^vesk32-runtime-\|^\.X11-unix$' || true)"
            stop_processes_in_root
            cat "$output"
            echo "fresh-root: the run command said that the window is up; Ctrl+C ended it with exit status $status"
            [[ -z "$left_running" ]] || { echo "fresh-root: still running after Ctrl+C: $left_running"; return 1; }
            [[ -z "$left_in_tmp" ]] || { echo "fresh-root: left in /tmp after Ctrl+C: $left_in_tmp"; return 1; }
            ! grep -q "X11 connection broke\|X11 server" "$output" ||
                { echo "fresh-root: the output speaks of a lost X server"; return 1; }
            # On a fresh root the packages are installed once, by the one
            # run of install-deps.
            ! grep "^install-deps: all .* are installed" "$output" ||
                { echo "fresh-root: install-deps ran twice"; return 1; }
            return 0
        fi
        sleep 1
    done
    wait "$leader" 2>/dev/null || true
    cat "$output"
    echo "fresh-root: the run command ended before it said that the window is up"
    return 1
}

echo "fresh-root: Debian 12 from $mirror into $root (logs in $logs)"
record "debootstrap --variant=minbase --include=git,sudo bookworm" \
    debootstrap --variant=minbase --include=git,sudo bookworm "$root" "$mirror" || exit 1
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
# The machine's /dev with its pseudo-terminals and shared memory; unmounting
# the root's copy leaves the machine's alone.
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")
# The name server, for apt, and the host names that Debian's installer
# writes (debootstrap writes none).
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' "$(hostname)" \
    >"$root/etc/hosts"
new_user() {
    chroot "$root" useradd --create-home --uid 1000 --shell /bin/bash "$user" &&
        printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$user" >"$root/etc/sudoers.d/$user" &&
        chmod 0440 "$root/etc/sudoers.d/$user"
}
record "an ordinary user, $user, with sudo" new_user || exit 1
clone() {
    git clone -q --no-local "$checkout" "$root$home/vesk32t" &&
        git -C "$root$home/vesk32t" checkout -q "$commit" &&
        chown -R 1000:1000 "$root$home/vesk32t"
}
record "git clone (this checkout's HEAD, $commit)" clone || exit 1

# The README's commands, in its order.
record "scripts/run.sh (no display; until it says the window is up)" run_until_the_tool_runs || true
# The command line, right after the run command: the simulator, a dump in
# one shell and a send in another. The dump's connection is awaited before
# the send, and the dump must show the frames sent and the modules' answers.
readme_step "build/bin/vesk32 --help, --version" "build/bin/vesk32 --help" "build/bin/vesk32 --version"
step "the command line: vesk32-sim &, vesk32 dump, vesk32 send" '
    build/bin/vesk32-sim &
    simulator=$!
    timeout 20 sh -c "until ss -Hltn \"sport = :3000\" | grep -q .; do sleep 0.1; done"
    build/bin/vesk32 dump socket:localhost:3000 >/tmp/dump.txt &
    dump=$!
    timeout 20 sh -c "until ss -Htn state established \"dport = :3000\" | grep -q .; do sleep 0.1; done"
    build/bin/vesk32 send socket:localhost:3000 123#0102AA 123#R3
    timeout 20 sh -c "until [ \$(grep -c \" 123 \" /tmp/dump.txt) -ge 2 ]; do sleep 0.1; done" || true
    kill $dump $simulator
    cat /tmp/dump.txt
    [[ $(grep -c " 123 " /tmp/dump.txt) -ge 2 ]]' \
    "build/bin/vesk32-sim &" "build/bin/vesk32 dump socket:localhost:3000" \
    "build/bin/vesk32 send socket:localhost:3000 123#0102AA 123#R3"
readme_step "man -l (the manual pages)" "man -l packaging/man/vesk32-sim.1" "man -l packaging/man/vesk32.1" \
    "man -l packaging/man/vesk32t.1"
step "build/bin/vesk32t --version is refused with exit status 2" \
    "build/bin/vesk32t -platform offscreen --version; [[ \$? == 2 ]]"
readme_step "scripts/run.sh --check-port" "scripts/run.sh --check-port"
# Building by hand in the folder the run command made without tests: the
# README's lines bring the tests back (and leave test.sh little to build).
readme_step "by hand after the run command: install-deps.sh, cmake --preset default, ctest --preset default" \
    "scripts/install-deps.sh" "cmake --preset default && cmake --build --preset default" "ctest --preset default"
readme_step "scripts/test.sh" "scripts/test.sh"
readme_step "a prefix of one's own: cmake --install, pkg-config and CMake consumers" \
    'cmake --install build --prefix $HOME/vesk32 --component library' \
    'cmake --install build --prefix $HOME/vesk32 --component development' \
    'export PKG_CONFIG_PATH=$HOME/vesk32/lib/pkgconfig LD_LIBRARY_PATH=$HOME/vesk32/lib' \
    'cc docs/example/vesk32_example.c $(pkg-config --cflags --libs vesk32) -o /tmp/by_pkg_config && /tmp/by_pkg_config' \
    'cmake -S docs/example -B /tmp/by_cmake -DCMAKE_PREFIX_PATH=$HOME/vesk32 && cmake --build /tmp/by_cmake && /tmp/by_cmake/vesk32_example'
step "the prefix holds no Debian-only files" \
    '! find $HOME/vesk32 -path "*/lintian/*" -o -name changelog.Debian.gz | grep .'
readme_step "scripts/install-deps.sh --package" "scripts/install-deps.sh --package"
readme_step "cmake --workflow --preset package" "cmake --workflow --preset package"
step "sudo apt-get install ./build-pkg/*.deb (-y, as no one answers)" "sudo apt-get install -y -q ./build-pkg/*.deb" \
    "sudo apt-get install ./build-pkg/*.deb"
step "the installed vesk32 and vesk32-sim start" "vesk32 --version && vesk32-sim --help >/dev/null"
step "cc example \$(pkg-config --cflags --libs vesk32), run it (a new shell)" \
    "cc docs/example/vesk32_example.c \$(pkg-config --cflags --libs vesk32) -o /tmp/installed_by_pkg_config && /tmp/installed_by_pkg_config"
step "find_package(vesk32 1.1 REQUIRED): build the example, run it" \
    "cmake -S docs/example -B /tmp/installed_example && cmake --build /tmp/installed_example && /tmp/installed_example/vesk32_example"
readme_step "packaging/check-package.sh" "packaging/check-package.sh"

printf '\nfresh-root: Debian 12 from %s, commit %s\n' "$mirror" "$commit"
printf '%s\n' "${results[@]}"
! printf '%s\n' "${results[@]}" | grep -q FAILED
