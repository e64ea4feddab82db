#!/usr/bin/env bash
# quillet-scan(1) against `quillet-scan --help`: the synopsis names every option of the usage,
# OPTIONS gives every option the help lists, under the same name and argument, in the help's own
# words, and no other; EXIT STATUS says for every status what the help says. The page is
# rendered by groff, as man shows it.
#
#   man-page-test.sh QUILLET_SCAN MAN_PAGE
set -euo pipefail

tool=$1
page=$2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

help=$("$tool" --help)
# The page on one line per section, blanks collapsed, as ASCII (no hyphens turned into dashes).
rendered=$(groff -man -Tascii -P-cbou -rLL=2000n "$page" 2>/dev/null | tr -s ' ')
section() { # section NAME: the section's text on one line, letters in lower case
    sed -n "/^$1\$/,/^[A-Z][A-Z ]*\$/p" <<<"$rendered" | sed '1d;$d' | tr '\n' ' ' |
        tr -s ' ' | tr '[:upper:]' '[:lower:]'
}
lower() { tr '[:upper:]' '[:lower:]' <<<"$1"; }
synopsis=$(section SYNOPSIS)
options=$(section OPTIONS)
statuses=$(section 'EXIT STATUS')
[ -n "$options" ] && [ -n "$statuses" ] || fail "no OPTIONS or EXIT STATUS in $page"

# The usage: every option in the synopsis.
for option in $(sed -n '/^usage:/,/^$/p' <<<"$help" | grep -oE -- '--[a-z-]+' | sort -u); do
    [[ " $synopsis " == *" $option "* || "$synopsis" == *"[$option"* ||
        "$synopsis" == *"$option]"* ]] || fail "the synopsis lacks $option"
done

# The options: "  --name ARG   words", the words perhaps on the lines below.
declare -A described
name=''
while IFS= read -r line; do
    if [[ "$line" =~ ^\ \ (--[a-z-]+( [A-Za-z0-9/|]+)?)(\ \ +(.*))?$ ]]; then
        name=${BASH_REMATCH[1]}
        described[$name]=${BASH_REMATCH[4]}
    elif [[ -n "$name" && "$line" =~ ^\ {5,}(.*)$ ]]; then
        described[$name]="${described[$name]:+${described[$name]} }${BASH_REMATCH[1]}"
    else
        name=''
    fi
done <<<"$help"
[ ${#described[@]} -ge 8 ] || fail "only ${#described[@]} options read from --help"
for name in "${!described[@]}"; do
    words=$(lower "$name ${described[$name]}")
    [[ "$options" == *"$words"* ]] || fail "OPTIONS does not give \"$name\" as --help does: $words"
done
for option in $(grep -oE -- '(^| )--[a-z-]+ ' <<<" $options" | sort -u); do
    found=no
    for name in "${!described[@]}"; do
        [ "${name%% *}" = "$option" ] && found=yes
    done
    [ $found = yes ] || fail "OPTIONS gives $option, which --help does not list"
done

# The exit statuses: "Exit status: 0 when ..., 1 when ..., 2 for ...".
exits=$(sed -n '/^Exit status:/,/^$/p' <<<"$help" | tr '\n' ' ' | tr -s ' ' |
    sed 's/^Exit status: //; s/\. *$//')
[ -n "$exits" ] || fail "--help has no exit status"
while IFS= read -r status; do
    [[ "$status" =~ ^([0-9]+)\ (when|for)\ (.*)$ ]] || {
        fail "cannot read the exit status \"$status\""
        continue
    }
    words=$(lower "${BASH_REMATCH[1]} ${BASH_REMATCH[3]}")
    [[ "$statuses" == *"$words"* ]] || fail "EXIT STATUS does not say \"$words\""
done < <(sed -E 's/, ([0-9]+ (when|for) )/\n\1/g' <<<"$exits")

if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed" >&2
    exit 1
fi
echo "$(basename "$page") documents every option and exit status of --help"
