#!/usr/bin/env bash
# Writes a tool's man page with help2man from the tool's own --help and
# --version, so that every option the tool takes is in it. A tool with
# subcommands gets a COMMANDS section made from each subcommand's --help.
#
# Arguments: help2man, the tool, its one-line description, the page to write.
set -euo pipefail
help2man=$1
tool=$2
description=$3
output=$4
name=$(basename "$tool")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
include="$work/include"

# Text as roff: backslashes and hyphens escaped, no line starting a request.
roff() {
    sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

subcommands=$("$tool" --help | awk '
    /^[^ ].*:$/ { section = $0; next }
    section == "Subcommands:" && /^  [^ ]/ { print $1 }')
{
    if [ -n "$subcommands" ]; then
        echo "[COMMANDS]"
        for subcommand in $subcommands; do
            echo ".SS \"$subcommand\""
            # The subcommand's first line says what it does; its options
            # follow, as a list.
            "$tool" "$subcommand" --help | head -n 1 | roff
            "$tool" "$subcommand" --help | awk '
                function roff(text) {
                    gsub(/\\/, "\\e", text)
                    gsub(/-/, "\\-", text)
                    sub(/^[.\047]/, "\\\\&&", text)
                    return text
                }
                /^[^ ].*:$/ { section = $0; next }
                section == "Positionals:" || section ~ /^Examples?:$/ || /^  -h,--help/ { next }
                /^  -/ {
                    split(substr($0, 3), parts, /   */)
                    names = parts[1]
                    sub(/ .*/, "", names)
                    print ".TP"
                    print "\\fB" roff(names) "\\fR" roff(substr(parts[1], length(names) + 1))
                    if (parts[2] != "") print roff(parts[2])
                    next
                }
                /^    / { line = $0; sub(/^ +/, "", line); print roff(line) }'
        done
    fi
    # The examples line by line, as the help shows them, and the exit status
    # as a section of its own.
    "$tool" --help | awk '
        function roff(text) {
            gsub(/\\/, "\\e", text)
            gsub(/-/, "\\-", text)
            sub(/^[.\047]/, "\\\\&&", text)
            return text
        }
        /^Examples?:$/ { print "[=EXAMPLES]"; print ".nf"; examples = 1; next }
        examples && /^  / { print roff(substr($0, 3)); next }
        examples { print ".fi"; examples = 0 }
        /^Exit status: / { print "[EXIT STATUS]"; status = 1; sub(/^Exit status: /, "") }
        status { print roff($0) }
        END { if (examples) print ".fi" }'
    echo "[SEE ALSO]"
    others=
    for other in vxmetrics-send vxmetrics-relay vxmetrics-spool; do
        [ "$other" != "$name" ] && others+="${others:+, }\\fB$other\\fR(1)"
    done
    echo "$others"
} >"$include"

# help2man reads the help without its examples and exit status, which the
# sections above hold.
mkdir "$work/bin"
cat >"$work/bin/$name" <<EOF
#!/bin/sh
if [ "\$1" = --help ]; then
    "$tool" --help | sed '/^Examples\{0,1\}:\$/,\$d'
else
    exec "$tool" "\$@"
fi
EOF
chmod 755 "$work/bin/$name"
"$help2man" --no-info --no-discard-stderr --section 1 --name "$description" --include "$include" \
    --output "$output" "$work/bin/$name"
