#!/usr/bin/env bash
# Compares a built libvesk32 with the ABI of its soname, kept in this folder:
#   libvesk32.abi   the exported functions and the types they reach (abidw,
#                   from abigail-tools), TModuleMessage's layout included;
#   constants       every VESK32_ constant of vesk32.h with its value, which
#                   the binary does not hold: a program has them compiled in.
# Any difference fails: a removed, added or changed entry point, a changed
# soname or message layout (abidiff), and a constant that is gone or has
# another value (a small C file that asserts each baseline value against
# the header, compiled with CC).
#   abi-check.sh LIBRARY HEADER_FOLDER CC            check
#   abi-check.sh --renew LIBRARY HEADER_FOLDER CC    write the baseline anew
# The library must be built with debug information (the default preset's
# RelWithDebInfo does), or abidiff has no types to compare.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
renew=false
if [[ "${1:-}" == --renew ]]; then
    renew=true
    shift
fi
(($# == 3)) || { echo "usage: abi-check.sh [--renew] LIBRARY HEADER_FOLDER CC" >&2; exit 2; }
library="$1" headers="$2" cc="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The header's constants as "NAME VALUE", from the preprocessor itself; the
# include guard and the export attribute are not constants.
header_constants() {
    printf '#include "vesk32.h"\n' >"$work/constants.c"
    "$cc" -dM -E -I"$headers" "$work/constants.c" |
        awk '$1 == "#define" && $2 ~ /^VESK32_/ && $2 != "VESK32_H" && $2 != "VESK32_API" && NF >= 3 {
                 value = $3; for (i = 4; i <= NF; ++i) value = value " " $i; print $2, value }' | sort
}

if $renew; then
    abidw --headers-dir "$headers" --drop-private-types --exported-interfaces-only --no-elf-needed \
        --no-corpus-path --no-comp-dir-path --no-show-locs \
        --out-file "$here/libvesk32.abi" "$library"
    header_constants >"$here/constants"
    echo "abi-check: baseline renewed from $library: $(grep -c '<elf-symbol ' "$here/libvesk32.abi") symbols, $(wc -l <"$here/constants") constants"
    exit 0
fi

failed=false
status=0
abidiff --exported-interfaces-only --no-show-locs \
    "$here/libvesk32.abi" "$library" >"$work/abidiff.txt" 2>&1 || status=$?
if ((status != 0)); then
    failed=true
    if ((status & 8)); then
        echo "abi-check: INCOMPATIBLE change against the baseline (abidiff exit $status):"
    elif ((status & 4)); then
        echo "abi-check: the ABI differs from the baseline (abidiff exit $status):"
    else
        echo "abi-check: abidiff could not compare (exit $status):"
    fi
    sed 's/^/    /' "$work/abidiff.txt"
fi

{
    printf '#include "vesk32.h"\n'
    while read -r name value; do
        printf '#ifndef %s\n#error "%s is gone from vesk32.h"\n#endif\n' "$name" "$name"
        printf '_Static_assert((%s) == (%s), "%s changed: the baseline has %s");\n' \
            "$name" "$value" "$name" "${value//\"/\\\"}"
    done <"$here/constants"
} >"$work/constants_check.c"
if ! "$cc" -std=c11 -fsyntax-only -I"$headers" "$work/constants_check.c" 2>"$work/cc.txt"; then
    failed=true
    echo "abi-check: constants of vesk32.h differ from the baseline:"
    grep -o 'error: .*' "$work/cc.txt" | sed 's/^/    /'
fi

if $failed; then
    echo "abi-check: a deliberate ABI change needs a renewed baseline, and a new soname when it is incompatible (README: \"Changing the ABI\")."
    exit 1
fi
echo "abi-check: $library matches the baseline: $(grep -c '<elf-symbol ' "$here/libvesk32.abi") entry points, $(wc -l <"$here/constants") constants"
