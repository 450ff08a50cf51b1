#!/usr/bin/env bash
# usage: test_fill_run_folder.sh FILL_RUN_FOLDER EXAMPLES
# A new run folder gets every example file, conf_email.txt readable by its owner only; files an
# operator already has are left as they are, content and mode.
set -uo pipefail
fill=$(realpath "$1") examples=$(realpath "$2")
work=$(mktemp -d /tmp/velmora-fill-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

(umask 022 && bash "$fill" "$work/new") || fail "fill-run-folder failed"
for f in "$examples"/*.txt; do
  cmp -s "$f" "$work/new/$(basename "$f")" || fail "$(basename "$f") not copied"
done
[ "$(stat -c %a "$work/new/conf_email.txt")" = 600 ] || fail "conf_email.txt mode $(stat -c %a "$work/new/conf_email.txt")"
[ "$(stat -c %a "$work/new/conf.txt")" = 644 ] || fail "conf.txt mode $(stat -c %a "$work/new/conf.txt")"

mkdir -p "$work/kept"
printf 'SentEmail Yes\r\n' > "$work/kept/conf_email.txt"
chmod 0640 "$work/kept/conf_email.txt"
(umask 022 && bash "$fill" "$work/kept") || fail "fill-run-folder failed on a folder with files"
[ "$(cat "$work/kept/conf_email.txt")" = $'SentEmail Yes\r' ] || fail "an operator's conf_email.txt was replaced"
[ "$(stat -c %a "$work/kept/conf_email.txt")" = 640 ] || fail "an operator's conf_email.txt changed its mode"
[ -e "$work/kept/conf_adr.txt" ] || fail "a missing file was not added beside an operator's"
exit $((failures > 0))
