#!/usr/bin/env bash
# The README's first application: each of its blocks marked
# "<!-- examples/orders/FILE -->" reads as FILE does, and the example, built
# against this build installed (find_package), passes its own test.
#
# Arguments: this build's folder, the source folder, the C++ compiler, the
# build type.
set -euo pipefail
build=$1
source=$2
cxx=$3
build_type=${4:-RelWithDebInfo}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "$*" >&2
    exit 1
}

for file in CMakeLists.txt order_metrics.cpp order_metrics_test.cpp; do
    # The fenced block after the marker, fences left out.
    awk -v marker="<!-- examples/orders/$file -->" '
        $0 == marker { found = 1; next }
        found == 1 && /^```/ { found = 2; next }
        found == 2 && /^```/ { exit }
        found == 2 { print }
    ' "$source/README.md" >"$work/$file"
    test -s "$work/$file" || fail "README.md has no block marked <!-- examples/orders/$file -->"
    diff -u "$source/examples/orders/$file" "$work/$file" >&2 ||
        fail "README.md's block for examples/orders/$file differs from the file (above)"
done

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/examples/orders" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" \
    >"$work/configure.log" 2>&1 || fail "$(cat "$work/configure.log")"
cmake --build "$work/build" --parallel 4 >"$work/build.log" 2>&1 || fail "$(cat "$work/build.log")"
XDG_STATE_HOME="$work/state" "$work/build/order_metrics_test"
