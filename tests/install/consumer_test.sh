#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a consumer against it both
# with the CMake package and with pkg-config, runs each, and checks the metric
# it sent. Arguments: the build folder, the folder of this script.
set -euo pipefail
build=$1
here=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name 'libvxmetrics.so.1' -printf '%h\n' | head -n 1)
test -n "$libdir" || { echo "libvxmetrics.so.1 was not installed" >&2; exit 1; }

check_sent() {
    local spool=$1
    local file
    file=$(find "$spool/QEL/MFG/BACKEND/METRICS/MSG/new" -type f | head -n 1)
    test -n "$file" || { echo "nothing arrived in $spool" >&2; exit 1; }
    grep -q '<SYSTEM>consumer</SYSTEM><INSTANCE>installed</INSTANCE>' "$file" ||
        { echo "unexpected metric: $(cat "$file")" >&2; exit 1; }
}

# With the CMake package.
cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" QBUS_URL="file:$work/spool-cmake" "$work/cmake-build/consumer"
check_sent "$work/spool-cmake"

# With pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
c++ "$here/consumer/main.cpp" -o "$work/pkgconfig-consumer" $(pkg-config --cflags --libs vxmetrics)
LD_LIBRARY_PATH="$libdir" QBUS_URL="file:$work/spool-pkgconfig" "$work/pkgconfig-consumer"
check_sent "$work/spool-pkgconfig"
echo "consumer built and sent with the CMake package and with pkg-config"
