#!/usr/bin/env bash
# Checks manual pages (plain or gzipped) as man shows them: no control
# character but tab and newline in the source (a form feed where a \f font
# escape was meant shows as garbage), and not one warning from groff with
# every warning on. Prints each fault; exit status 1 on any.
#   packaging/check-manual-pages.sh PAGE...
set -uo pipefail
status=0
for page in "$@"; do
    read_page=(cat "$page")
    [[ "$page" == *.gz ]] && read_page=(zcat "$page")
    if ! text="$("${read_page[@]}")"; then
        echo "$page: cannot be read"
        status=1
        continue
    fi
    if stray="$(grep -naP '[\x00-\x08\x0b-\x1f\x7f]' <<<"$text")"; then
        echo "$page: control characters (shown by cat -A):"
        cat -A <<<"$stray" | sed 's/^/    /'
        status=1
    fi
    warnings="$(groff -man -ww -z 2>&1 <<<"$text")"
    groff_status=$?
    if [[ $groff_status -ne 0 || -n "$warnings" ]]; then
        echo "$page: groff -man -ww warns (exit status $groff_status):"
        sed 's/^/    /' <<<"$warnings"
        status=1
    fi
done
exit "$status"
