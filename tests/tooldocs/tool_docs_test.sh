#!/usr/bin/env bash
# The tools' bash completion and man pages, in the build tree:
#
#   completion   tools/completion/vxmetrics.bash, driven as bash-completion
#                drives it: each case of the table gives what is offered, and
#                every option of each tool's help (and of each subcommand's)
#                is offered after "--"
#   man-pages    the pages help2man made hold every option of the tool's help
#                and give man no warning
#
# Arguments: the check, the folder of the built tools, the source folder.
set -euo pipefail
check=$1
tools=$2
source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "$*" >&2
    failures=$((failures + 1))
}

# The long options "$@ --help" lists.
help_options() {
    "$@" --help | grep -oE '^  (-[a-z],)?--[a-z-]+' | sed 's/.*,//; s/^ *//'
}

# Exit status 77: skipped, for want of bash-completion or man.
skip() {
    echo "skipped: $*"
    exit 77
}

case "$check" in
completion)
    test -f /usr/share/bash-completion/bash_completion || skip "bash-completion is not installed"
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    # shellcheck source=tools/completion/vxmetrics.bash
    source "$source/tools/completion/vxmetrics.bash"
    # compopt only sets how bash shows the reply, and works only while bash
    # itself completes.
    compopt() { :; }
    export PATH="$tools:$PATH"
    mkdir "$work/spool-folder"
    touch "$work/spool-file"

    # What is offered for the line, the cursor at its end.
    complete_line() {
        local COMP_LINE=$1 COMP_POINT=${#1} COMP_WORDS COMP_CWORD
        read -r -a COMP_WORDS <<<"$COMP_LINE"
        [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        _vxmetrics
        echo "${COMPREPLY[*]}"
    }

    cases=(
        "vxmetrics-send --do|--domain"
        "vxmetrics-send --domain DA|DATABASE"
        "vxmetrics-send --domain TECH|TECH TECH_PELANGKOR"
        "vxmetrics-send --unit |ms s min h"
        "vxmetrics-send --unit=m|ms min"
        "vxmetrics-send --value |"
        "vxmetrics-send --transport mq|mqtt:// mqtts://"
        "vxmetrics-send --time -- vxmetrics-sp|vxmetrics-spool"
        "vxmetrics-relay --to amqp|amqp:// amqps://"
        "vxmetrics-relay --batch |"
        "vxmetrics-relay --spool $work/spool-|$work/spool-folder"
        "vxmetrics-spool |status show verify"
        "vxmetrics-spool --spool $work/spool-folder s|status show"
        "vxmetrics-spool show --|--help --limit --json"
        "vxmetrics-spool --spool=$work/spool-|$work/spool-folder"
    )
    for entry in "${cases[@]}"; do
        line=${entry%%|*}
        expected=${entry#*|}
        offered=$(complete_line "$line")
        test "$offered" = "$expected" || fail "\"$line\": offered \"$offered\", expected \"$expected\""
    done

    for command in vxmetrics-send vxmetrics-relay vxmetrics-spool "vxmetrics-spool status" "vxmetrics-spool show" \
        "vxmetrics-spool verify"; do
        read -r -a words <<<"$command"
        expected=$(help_options "$tools/${words[0]}" "${words[@]:1}" | tr '\n' ' ')
        offered=$(complete_line "$command --")
        test "$offered " = "$expected" || fail "\"$command --\": offered \"$offered\", the help lists \"$expected\""
    done
    ;;

man-pages)
    command -v man >/dev/null || skip "man (man-db) is not installed"
    for tool in vxmetrics-send vxmetrics-relay vxmetrics-spool; do
        page="$tools/man/$tool.1"
        test -f "$page" || { fail "no man page $page"; continue; }
        # As lintian checks a page.
        warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
        test -z "$warnings" || fail "man warns about $page: $warnings"
        text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
        for option in $(help_options "$tools/$tool"); do
            grep -qe "$option" <<<"$text" || fail "the man page of $tool does not name $option"
        done
    done
    subcommands=$(MANWIDTH=200 man -l "$tools/man/vxmetrics-spool.1" 2>/dev/null | sed -n '/^COMMANDS/,/^[A-Z]/p')
    for option in status show verify --limit --json; do
        grep -qe "$option" <<<"$subcommands" || fail "the COMMANDS of vxmetrics-spool's man page do not name $option"
    done
    ;;

*)
    fail "unknown check: $check"
    ;;
esac
test "$failures" -eq 0
