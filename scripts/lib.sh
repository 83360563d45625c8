# Sourced by the scripts in this folder (and packaging/check-package.sh).

# Qt warns on every start when XDG_RUNTIME_DIR is unset, as it is for root
# on a console or in CI; a private folder of our own silences it. vesk32t
# makes its own, however it is started, and test programs that ctest starts
# are given the build's (tests/CMakeLists.txt); this one is for what the
# test and benchmark scripts start besides: tests driven from Python or
# the shell, with their own D-Bus and accessibility buses, and the
# benchmarks' bare Qt programs.
use_private_runtime_dir() {
    [[ -n "${XDG_RUNTIME_DIR:-}" ]] && return 0
    local folder="${TMPDIR:-/tmp}/vesk32-runtime-$(id -u)"
    mkdir -p -m 0700 "$folder"
    # Someone else's folder of that name, or a loose one, is not private.
    if [[ ! -O "$folder" || "$(stat -c %a "$folder")" != 700 ]]; then
        folder="$(mktemp -d "${TMPDIR:-/tmp}/vesk32-runtime-XXXXXX")"
    fi
    export XDG_RUNTIME_DIR="$folder"
}

# Configures a build folder from one of CMakePresets.json's presets; only
# the configure step's complaints are shown.
configure_preset() { # preset, extra cmake arguments...
    local preset="$1"
    shift
    cmake --preset "$preset" "$@" >/dev/null
}
