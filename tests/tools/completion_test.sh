#!/bin/bash
# The bash completions made from the programs' option tables: each offers
# the options its program's --help shows, and completes their arguments.
# Usage: completion_test.sh COMPLETION_DIR PROGRAM_DIR
set -u
completions=$1 programs=$2
helpers=/usr/share/bash-completion/bash_completion
if [[ ! -r $helpers ]]; then
    echo "skipped: no $helpers (bash-completion)"
    exit 77
fi
# shellcheck disable=SC1090
source "$helpers"
compopt() { :; }  # only works inside a real completion
failures=0

# Completes WORDS (as bash splits them: "--syntax=a" is "--syntax" "=" "a")
# with PROGRAM's function; prints the replies sorted, on one line.
complete_words() {
    local program=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_LINE=${COMP_LINE// = /=}
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "_$program" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    if [[ $got != "$want" ]]; then
        echo "FAIL: completing '$*': got '$got', want '$want'"
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir records.d
touch code.vm listing.txt

for program in vm_disasm vm_asm vm_scan; do
    # shellcheck disable=SC1090
    source "$completions/$program" || { echo "FAIL: $program's completion does not load"; exit 1; }
    # The long options --help shows, against those offered after "--".
    shown=$("$programs/$program" --help | grep -oE '^ +(-., )?--[a-z0-9-]+' |
        sed 's/.*--/--/' | sort | tr '\n' ' ')
    offered=$(complete_words "$program" "$program" -- | tr ' ' '\n' | sed 's/=$//' |
        grep -vx -- --colour | sort | tr '\n' ' ')
    if [[ $shown != "$offered" ]]; then
        echo "FAIL: $program: --help shows '$shown', completion offers '$offered'"
        failures=$((failures + 1))
    fi
done

# program, then the words, then what completes them
expect "--syntax=" vm_disasm vm_disasm --sy
expect "att intel" vm_disasm vm_disasm --syntax ""
expect "att" vm_disasm vm_disasm --syntax = a
expect "never no none" vm_disasm vm_disasm --color = n
expect "code.vm listing.txt records.d" vm_disasm vm_disasm --color ""
expect "" vm_disasm vm_disasm -j ""
expect "" vm_disasm vm_disasm --count ""
expect "code.vm" vm_disasm vm_disasm -o c
expect "code.vm listing.txt records.d" vm_asm vm_asm -o ""
expect "--output=" vm_asm vm_asm --ou
expect "records.d" vm_scan vm_scan --extract ""
expect "records.d" vm_scan vm_scan --extract = r
expect "" vm_scan vm_scan -t ""
expect "--min-records=" vm_scan vm_scan --mi

[[ $failures -eq 0 ]] && echo "all completions as expected"
exit $((failures != 0))
