#!/usr/bin/env bash
# Installs this build twice, as a user would (cmake --install --prefix DIR)
# and as a package build does (DESTDIR=STAGE, --prefix /usr), and checks the
# systemd units installed each time:
#
#   - ExecStart= names the relay where that install put it (never the
#     configured prefix, never the DESTDIR staging folder);
#   - systemd-analyze verify takes them: the template through an instance,
#     the user unit with --user; for the DESTDIR install the system units are
#     verified with --root=STAGE (so that the relay is looked for inside the
#     staging folder; the stage gets the host's targets the units refer to),
#     and the user unit, which --root cannot check, through a copy that names
#     the staged relay;
#   - systemd-analyze security --offline: the template's overall exposure is
#     at most 2.5 ("OK"); the user unit's is printed.
#
# Arguments: this build's folder. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze here" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work/runtime" # systemd-analyze --user needs one
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() {
    echo "$*" >&2
    exit 1
}

# The relay named by a unit's ExecStart=.
exec_start() {
    sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$1"
}

verify() {
    local output
    if ! output=$(systemd-analyze verify --man=no "$@" 2>&1); then
        fail "systemd-analyze verify $* refused the unit: $output"
    fi
}

exposure() {
    systemd-analyze security --offline=true "$@" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}

check_install() {
    local prefix=$1 root=$2 # root: the DESTDIR, or empty
    local system="$root$prefix/lib/systemd/system" user="$root$prefix/lib/systemd/user"
    for unit in "$system/vxmetrics-relay@.service" "$user/vxmetrics-relay.service"; do
        [ -f "$unit" ] || fail "$unit was not installed"
        [ "$(exec_start "$unit")" = "$prefix/bin/vxmetrics-relay" ] ||
            fail "$unit runs $(exec_start "$unit"), not $prefix/bin/vxmetrics-relay"
        [ -x "$root$prefix/bin/vxmetrics-relay" ] || fail "no relay at $root$prefix/bin"
    done
    # A template is checked through an instance of it.
    cp "$system/vxmetrics-relay@.service" "$system/vxmetrics-relay@root.service"
    if [ -n "$root" ]; then
        mkdir -p "$root/lib/systemd/system"
        cp -a /usr/lib/systemd/system/*.target "$root/lib/systemd/system/"
        verify --root="$root" "$prefix/lib/systemd/system/vxmetrics-relay@root.service"
        sed "s#^ExecStart=$prefix#ExecStart=$root$prefix#" "$user/vxmetrics-relay.service" \
            >"$work/vxmetrics-relay.service"
        verify --user "$work/vxmetrics-relay.service"
    else
        verify "$system/vxmetrics-relay@root.service"
        verify --user "$user/vxmetrics-relay.service"
    fi
    local template_score user_score
    template_score=$(exposure "$system/vxmetrics-relay@root.service")
    user_score=$(exposure --user "$user/vxmetrics-relay.service")
    [ -n "$template_score" ] || fail "no exposure level for the template"
    awk -v s="$template_score" 'BEGIN { exit !(s <= 2.5) }' ||
        fail "the template's exposure is $template_score, more than 2.5"
    echo "$prefix${root:+ (DESTDIR $root)}: template exposure $template_score, user unit $user_score"
    rm "$system/vxmetrics-relay@root.service"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_install "$work/prefix" ""
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
check_install /usr "$work/stage"
