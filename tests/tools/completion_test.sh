#!/bin/bash
# The bash completions made from the programs' option tables (vm_corpus's
# from its argument parser): each offers the options its program's --help
# shows, and completes their arguments.
# Usage: completion_test.sh COMPLETION_DIR PROGRAM_DIR [PYTHON MODULE_DIR]
# (with the last two, vm_corpus's too: PYTHON -m vm_listing.corpus, the
# module in MODULE_DIR)
set -u
completions=$1 programs=$2 python=${3-} module_dir=${4-}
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

# vm_corpus: its commands, and each one's options, as its --help shows them.
if [[ -n $python ]]; then
    vm_corpus() { PYTHONPATH=$module_dir "$python" -m vm_listing.corpus "$@"; }
    # shellcheck disable=SC1090
    source "$completions/vm_corpus" || { echo "FAIL: vm_corpus's completion does not load"; exit 1; }
    shown=$(vm_corpus --help | grep -oE '^usage: .*\{[a-z,]+\}' | sed 's/.*{//; s/}//' | tr ',' '\n' |
        sort | tr '\n' ' ' | sed 's/ $//')
    offered=$(complete_words vm_corpus vm_corpus "")
    if [[ -z $shown || $shown != "$offered" ]]; then
        echo "FAIL: vm_corpus: --help shows the commands '$shown', completion offers '$offered'"
        failures=$((failures + 1))
    fi
    for command in "" scan report show; do
        # The options' column: up to the two spaces before their help.
        shown=$(vm_corpus $command --help | sed -nE 's/^  (-[^ ].*)/\1/p' | sed -E 's/  .*//' |
            grep -oE -- '--[a-z0-9-]+' | sort -u | tr '\n' ' ')
        offered=$(complete_words vm_corpus vm_corpus $command -- | tr ' ' '\n' | sed 's/=$//' |
            sort | tr '\n' ' ')
        if [[ $shown != "$offered" ]]; then
            echo "FAIL: vm_corpus $command: --help shows '$shown', completion offers '$offered'"
            failures=$((failures + 1))
        fi
    done
    expect "--db=" vm_corpus vm_corpus scan --d
    expect "code.vm listing.txt records.d" vm_corpus vm_corpus scan --db ""
    expect "code.vm" vm_corpus vm_corpus scan --files-from = c
    expect "" vm_corpus vm_corpus scan -w ""
    expect "" vm_corpus vm_corpus scan --piece-size = 8
    expect "code.vm listing.txt records.d" vm_corpus vm_corpus scan -w 2 ""
    expect "code.vm" vm_corpus vm_corpus show c
    expect "" vm_corpus vm_corpus report ""
    expect "--json" vm_corpus vm_corpus report --j
    expect "scan show" vm_corpus vm_corpus s
    expect "--version" vm_corpus vm_corpus --v
fi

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
