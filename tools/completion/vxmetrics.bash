# bash completion for vxmetrics-send, vxmetrics-relay and vxmetrics-spool,
# installed under each tool's name. The options, their values and the
# subcommands are read from the tool's own --help, so that what is offered is
# what the tool that runs takes.

# Prints the options of "$@ --help" (those of "Options:" and of any group of
# options), one a line: the long name, 1 when it takes a value (0 when not),
# the value's type with its choices, and its help text, separated by tabs.
_vxmetrics_options()
{
    "$@" --help 2>/dev/null | awk '
        function flush() {
            if (name != "") printf "%s\t%d\t%s\t%s\n", name, type != "", type, text
            name = ""
        }
        /^[^ ].*:$/ { flush(); section = $0; next }
        section == "Positionals:" || section == "Subcommands:" || section ~ /^Examples?:$/ { next }
        /^  -/ {
            flush()
            line = substr($0, 3)
            split(line, parts, /   */)
            usage = parts[1]
            text = parts[2]
            names = usage
            sub(/ .*/, "", names)
            type = substr(usage, length(names) + 2)
            count = split(names, aliases, ",")
            for (i = 1; i <= count; i++)
                if (aliases[i] ~ /^--/) name = aliases[i]
            next
        }
        /^    / { line = $0; sub(/^ +/, "", line); text = text " " line; next }
        { flush() }
        END { flush() }'
}

# Prints the subcommands that "$1 --help" lists, one a line.
_vxmetrics_subcommands()
{
    "$1" --help 2>/dev/null | awk '
        /^[^ ].*:$/ { section = $0; next }
        section == "Subcommands:" && /^  [^ ]/ { print $1 }'
}

# Prints the domain names vxmetrics-send takes, read from its refusal of one
# that is not (with --print, nothing is ever sent).
_vxmetrics_domains()
{
    "$1" --print --domain '?' --system x --instance x --context x --group-contact x --value 0 2>&1 >/dev/null |
        sed -n 's/.*valid: \(.*\), or their numbers.*/\1/p' | tr -d ,
}

_vxmetrics()
{
    local cur prev words cword split
    _init_completion -s || return

    local tool=${words[0]} i
    # After "--" (vxmetrics-send --time -- COMMAND): the command and its
    # arguments.
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _command_offset $((i + 1))
            return
        fi
    done

    local options subcommands subcommand=
    options=$(_vxmetrics_options "$tool")
    subcommands=$(_vxmetrics_subcommands "$tool")
    # The subcommand named before the cursor, stepping over option values.
    for ((i = 1; i < cword; i++)); do
        local word=${words[i]}
        if [[ $word == --*=* ]]; then
            continue
        elif [[ $word == -* ]]; then
            if [[ $(awk -F '\t' -v n="$word" '$1 == n { print $2 }' <<<"$options") == 1 ]]; then
                ((i++))
            fi
        elif [[ -n $subcommands && $'\n'$subcommands$'\n' == *$'\n'$word$'\n'* ]]; then
            subcommand=$word
            options=$(_vxmetrics_options "$tool" "$subcommand")
            break
        fi
    done

    local entry
    entry=$(awk -F '\t' -v n="$prev" '$1 == n && $2 == 1' <<<"$options")
    if [[ -n $entry ]]; then
        local type text choices
        type=$(cut -f 3 <<<"$entry")
        text=$(cut -f 4 <<<"$entry")
        if [[ $type == *:\{*\}* ]]; then
            choices=${type#*:\{}
            choices=${choices%%\}*}
            mapfile -t COMPREPLY < <(compgen -W "${choices//,/ }" -- "$cur")
        elif [[ $type == UINT* || $type == INT* || $type == FLOAT* ]]; then
            :
        elif [[ $text == *folder* ]]; then
            _filedir -d
        elif [[ $text == *url* ]]; then
            compopt -o nospace
            mapfile -t COMPREPLY < <(compgen -W "mqtt:// mqtts:// amqp:// amqps:// file: stdout:" -- "$cur")
        elif [[ $prev == --domain ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_vxmetrics_domains "$tool")" -- "$cur")
        elif [[ $text == *file* ]]; then
            _filedir
        fi
        return
    fi
    [[ $split == true ]] && return

    if [[ $cur == -* || -z $subcommands || -n $subcommand ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(cut -f 1 <<<"$options")" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
    fi
} &&
    complete -F _vxmetrics vxmetrics-send vxmetrics-relay vxmetrics-spool
