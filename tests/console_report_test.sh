#!/bin/sh
# Reports on a console under Wine: linend.exe writes them to its console in
# UTF-16, and Wine's console shows them on the terminal that `script` gives
# it, in the terminal's UTF-8, whatever the code page lacks.
# Usage: console_report_test.sh LINEND.EXE WINE (with its prefix in WINEPREFIX)
program=$1
wine=${2:-wine}
if ! command -v script >/dev/null 2>&1; then
    echo "skipped: script is not installed (bsdutils or util-linux)"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
# The terminal's control sequences, which Wine's console writes around
# what it shows.
escape=$(printf '\033')
status=0
for name in 'нет.txt' '日本語.txt' 'été à Škoda.txt'; do
    want="$name: No such file or directory"
    shown=$(LC_ALL=C.UTF-8 script -qec "'$wine' '$program' -d '$name'" /dev/null | tr -d '\r' \
        | sed "s/$escape\\[[0-9;?]*[A-Za-z]//g")
    if printf '%s\n' "$shown" | grep -qxF "$want"; then
        echo "shown: $want"
    else
        echo "not shown: $want; the console showed:"
        printf '%s\n' "$shown" | od -c | sed 's/^/    /'
        status=1
    fi
done
exit $status
