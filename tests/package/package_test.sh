#!/usr/bin/env bash
# Builds the Debian packages with scripts/package, checks them with lintian
# (no error), installs them with dpkg -i, builds applications against the
# installed files (tests/install/consumer_test.sh system), runs the installed
# tools, their man pages and completion, and removes the packages again, so
# that the machine is left as it was found. Needs root, and none of the
# packages installed before; skipped with the reason otherwise.
#
# Arguments: the C++ compiler (default c++).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cxx=${1:-c++}
jobs=$(nproc 2>/dev/null || echo 2)
packages=(libvxmetrics1 libvxmetrics-mqtt1 libvxmetrics-amqp1 libvxmetrics-dev vxmetrics-tools)
tools=(vxmetrics-send vxmetrics-relay vxmetrics-spool)

fail() {
    echo "package test: $*" >&2
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    echo "package test: skipped (installing packages with dpkg -i needs root)"
    exit 0
fi
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
        echo "package test: skipped ($package is installed already; it is left alone)"
        exit 0
    fi
done

work=$(mktemp -d)
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then
        dpkg --purge "${packages[@]}" >/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Nothing is written into the source tree outside build/.
touch "$work/started"
DEB_BUILD_OPTIONS="nocheck parallel=$jobs" "$root/scripts/package" "$work/packages" >"$work/package.log" 2>&1 ||
    fail "scripts/package failed: $(tail -n 30 "$work/package.log")"
written=$(find "$root" -path "$root/build" -prune -o -path "$root/.git" -prune -o -newer "$work/started" -print)
test -z "$written" || fail "scripts/package wrote into the source tree: $written"
debs=()
for package in "${packages[@]}"; do
    deb=$(find "$work/packages" -name "${package}_*.deb")
    test -n "$deb" || fail "no package $package"
    debs+=("$deb")
done

# lintian: no error; what else it says is shown, counted by severity.
lintian --fail-on error --display-info "$work/packages"/*.deb >"$work/lintian.log" 2>&1 ||
    fail "lintian found errors: $(grep -E '^E:' "$work/lintian.log")"
echo "lintian: $(grep -c '^E:' "$work/lintian.log" || true) errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings," \
    "$(grep -c '^I:' "$work/lintian.log" || true) notes"
grep -E '^[EW]:' "$work/lintian.log" || true

installed=1
dpkg -i "${debs[@]}" >/dev/null 2>"$work/dpkg.log" ||
    fail "dpkg -i failed: $(cat "$work/dpkg.log")"

# Debian's places: the multiarch library folder, the units under
# /usr/lib/systemd naming the installed relay.
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
for file in "/usr/lib/$multiarch/libvxmetrics.so.1" "/usr/lib/$multiarch/libvxmetrics-mqtt.so.1" \
    "/usr/lib/$multiarch/libvxmetrics-amqp.so.1" "/usr/lib/$multiarch/pkgconfig/vxmetrics.pc" \
    "/usr/lib/$multiarch/cmake/vxmetrics/vxmetricsConfig.cmake" /usr/include/qel/vxmetricsw.h \
    /usr/lib/systemd/system/vxmetrics-relay@.service /usr/lib/systemd/user/vxmetrics-relay.service; do
    test -e "$file" || fail "$file was not installed"
done
for unit in /usr/lib/systemd/system/vxmetrics-relay@.service /usr/lib/systemd/user/vxmetrics-relay.service; do
    grep -q '^ExecStart=/usr/bin/vxmetrics-relay\( \|$\)' "$unit" || fail "$unit does not run /usr/bin/vxmetrics-relay"
done
# The user unit is not enabled for every user.
test ! -e /etc/systemd/user/default.target.wants/vxmetrics-relay.service || fail "the user unit was enabled for all users"

# Applications built against the installed files.
bash "$root/tests/install/consumer_test.sh" system - "$root" "$cxx"

# The installed tools: help, version, a send to a file: spool that the spool
# tool then counts.
for tool in "${tools[@]}"; do
    test "$(command -v "$tool")" = "/usr/bin/$tool" || fail "$tool is not /usr/bin/$tool"
    "$tool" --help >"$work/$tool.help" || fail "$tool --help failed"
    test "$("$tool" --version)" = "$tool $(dpkg-query -W -f='${Version}' vxmetrics-tools)" ||
        fail "$tool --version says $("$tool" --version)"
done
vxmetrics-send --transport "file:$work/spool" --domain DATABASE --system orders --instance db1 --context rows \
    --group-contact dba --value 12.5 || fail "vxmetrics-send failed"
status=$(vxmetrics-spool --spool "$work/spool" status --json) || fail "vxmetrics-spool status failed"
grep -q '"total":{"waiting":1,' <<<"$status" ||
    fail "vxmetrics-spool status does not show the one metric sent: $status"
vxmetrics-spool --spool "$work/spool" status

# Each tool's man page, holding every option its help lists; each tool's
# completion, found by bash-completion's loader where it looks.
# (A machine whose dpkg leaves out /usr/share/man, as slim container images
# do, gets no man page installed: the pages are then read from the package.)
man_pages_excluded=0
if grep -qsE '^path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
    man_pages_excluded=1
    echo "package test: dpkg leaves out /usr/share/man here; the man pages are read from the package"
fi
dpkg-deb -x "$(find "$work/packages" -name 'vxmetrics-tools_*.deb')" "$work/tools-package"
for tool in "${tools[@]}"; do
    page_file="$work/tools-package/usr/share/man/man1/$tool.1.gz"
    test -f "$page_file" || fail "vxmetrics-tools holds no man page for $tool"
    if [ "$man_pages_excluded" -eq 0 ]; then
        test "$(man -w "$tool")" = "/usr/share/man/man1/$tool.1.gz" || fail "no man page for $tool: $(man -w "$tool" 2>&1)"
    fi
    page=$(MANWIDTH=200 man -l "$page_file" 2>/dev/null)
    for option in $(grep -oE '^  (-[a-z],)?--[a-z-]+' "$work/$tool.help" | sed 's/.*,//; s/^ *//'); do
        grep -qe "$option" <<<"$page" || fail "the man page of $tool does not name $option"
    done
    completion=$(bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader "$1"; complete -p "$1"' \
        - "$tool") || fail "no completion for $tool"
    test "$completion" = "complete -F _vxmetrics $tool" || fail "the completion of $tool is $completion"
done

dpkg --purge "${packages[@]}" >/dev/null
installed=0
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
        fail "$package is still installed"
    fi
done
test ! -e "/usr/lib/$multiarch/libvxmetrics.so.1" || fail "the library was left behind"
echo "package test: built, checked with lintian, installed, used and removed: ${packages[*]}"
