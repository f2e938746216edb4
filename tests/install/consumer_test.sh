#!/usr/bin/env bash
# Builds an application outside the tree against vxmetrics in one of the ways
# an application takes it in, runs it, and checks the metric it sent:
#
#   cmake-package     this build installed; find_package, with the
#                     application's own C++ standard (C++20) kept
#   pkg-config        this build installed; pkg-config's flags, with C++17 and
#                     C++20 kept, and C++14 refused with a clear message; the
#                     program runs with the library on the loader's path
#                     (LD_LIBRARY_PATH or an rpath), and not without
#   add-subdirectory  the source tree added to the application's project; one
#                     cmake --install installs both and the installed program
#                     runs; the development files only when asked for
#   static            the source tree built with BUILD_SHARED_LIBS=OFF and
#                     installed; find_package and pkg-config --static
#   modules-off       the source tree built without the broker modules
#                     (VXMETRICS_WITH_MQTT=OFF, VXMETRICS_WITH_AMQP=OFF), shared
#                     and static: nothing of libmosquitto, rabbitmq-c or
#                     OpenSSL in the library, the package or the consumer's
#                     link, and their url schemes refused with the reason
#   system            the library installed in the system's own folders (the
#                     Debian packages): find_package and pkg-config with no
#                     path given, the programs run without LD_LIBRARY_PATH and
#                     load the library and its modules from there
#
# A shared build's installed library needs none of libmosquitto, rabbitmq-c
# or OpenSSL; its modules, installed beside it, load when a url names them.
#
# Arguments: the way, this build's folder, the source folder, the C++
# compiler, the build type.
set -euo pipefail
way=$1
build=$2
source=$3
cxx=$4
build_type=${5:-RelWithDebInfo}
here="$source/tests/install"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=4

fail() {
    echo "$*" >&2
    exit 1
}

# The folder under `prefix` that holds `file`, or nothing.
folder_of() {
    find "$1" -name "$2" -printf '%h\n' | head -n 1
}

check_sent() {
    local spool=$1
    local file
    # The record in the destination's segment: the document is its end, as
    # UTF-8.
    file=$(find "$spool/QEL/MFG/BACKEND/METRICS/MSG/log" -type f -name '*.seg' | head -n 1)
    test -n "$file" || fail "nothing arrived in $spool"
    grep -aq '<SYSTEM>consumer</SYSTEM><INSTANCE>installed</INSTANCE>' "$file" ||
        fail "unexpected metric: $(cat -v "$file")"
    # A text the consumer gave as UTF-8 (qel::FromUtf8), stored as UTF-8.
    grep -aq "<CITY>Z$(printf '\303\274')rich</CITY>" "$file" || fail "the UTF-8 text did not arrive: $(cat -v "$file")"
}

# Builds the CMake consumer against `prefix` into `dir`; more arguments go to
# its configure step.
build_cmake_consumer() {
    local prefix=$1 dir=$2
    shift 2
    cmake -S "$here/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
    cmake --build "$dir" >/dev/null
}

# Installs this build into `prefix` and sets libdir to where its library went
# and pkg_config_static to --static when it is a static one.
install_this_build() {
    local prefix=$1
    cmake --install "$build" --prefix "$prefix" >/dev/null
    libdir=$(folder_of "$prefix" libvxmetrics.so.1)
    pkg_config_static=
    if [ -z "$libdir" ]; then
        libdir=$(folder_of "$prefix" libvxmetrics.a)
        pkg_config_static=--static
    fi
    test -n "$libdir" || fail "neither libvxmetrics.so.1 nor libvxmetrics.a was installed"
}

# The libraries only the broker modules may need.
broker_libraries='mosquitto|rabbitmq|libssl|libcrypto'

# Fails if `library` (a shared object) needs one of the broker libraries.
check_needs_no_broker_library() {
    local needed
    needed=$(readelf -d "$1" | grep NEEDED || true)
    if grep -Eq "$broker_libraries" <<<"$needed"; then
        fail "$1 needs a broker library: $needed"
    fi
}

# Fails if the installed CMake package or vxmetrics.pc names a broker library.
check_package_names_no_broker_library() {
    local prefix=$1 file
    for file in $(find "$prefix" -name 'vxmetrics*.cmake' -o -name vxmetrics.pc); do
        if grep -Eiq "$broker_libraries|openssl" "$file"; then
            fail "$file names a broker library: $(grep -Ein "$broker_libraries|openssl" "$file")"
        fi
    done
}

# Fails if the consumer built in `dir` was linked with a broker library.
check_consumer_link() {
    local link
    link=$(find "$1" -name link.txt -path '*consumer.dir*' -exec cat {} +)
    test -n "$link" || fail "no link line for the consumer in $1"
    if grep -Eiq "$broker_libraries|ssl" <<<"$link"; then
        fail "the consumer was linked with a broker library: $link"
    fi
}

# Runs `program` with QBUS_URL=`url`; it must fail, saying `expected`.
check_send_refused() {
    local program=$1 url=$2 expected=$3 output
    if output=$(QBUS_URL="$url" "$program" 2>&1); then
        fail "a send to $url succeeded"
    fi
    grep -qF -- "$expected" <<<"$output" || fail "a send to $url failed without saying \"$expected\": $output"
}

# Every public header, installed under include/qel.
check_headers() {
    local prefix=$1 header
    for header in "$source"/include/qel/*.h "$source"/platform/include/qel/*.h; do
        test -f "$prefix/include/qel/$(basename "$header")" || fail "$(basename "$header") was not installed"
    done
}

case "$way" in
cmake-package)
    install_this_build "$work/prefix"
    check_headers "$work/prefix"
    build_cmake_consumer "$work/prefix" "$work/consumer" -DCMAKE_CXX_STANDARD=20 \
        -DCMAKE_CXX_FLAGS=-DCONSUMER_CPLUSPLUS=202002L
    LD_LIBRARY_PATH="$libdir" QBUS_URL="file:$work/spool" "$work/consumer/consumer"
    check_sent "$work/spool"

    # The library needs no broker library, nor does its package; each
    # module is installed beside it and loads from there when a url names
    # its protocol (the module, once loaded, refuses the unknown option).
    check_needs_no_broker_library "$libdir/libvxmetrics.so.1"
    check_package_names_no_broker_library "$work/prefix"
    for module in mqtt amqp; do
        test -f "$libdir/libvxmetrics-$module.so.1" || fail "libvxmetrics-$module.so.1 was not installed beside the library"
        test ! -e "$libdir/libvxmetrics-$module.so" || fail "libvxmetrics-$module.so, a link name, was installed"
        output=$(LD_DEBUG=files LD_LIBRARY_PATH="$libdir" QBUS_URL="$module://127.0.0.1:1?no_such_option=1" \
            "$work/consumer/consumer" 2>&1 || true)
        grep -q "file=$libdir/libvxmetrics-$module.so.1 .*dynamically loaded" <<<"$output" ||
            fail "the installed $module module was not loaded: $(grep -v '^ *[0-9]*:' <<<"$output")"
        grep -q 'unknown option "no_such_option"' <<<"$output" ||
            fail "the $module url was not refused for its option: $(grep -v '^ *[0-9]*:' <<<"$output")"
    done

    # Without its module beside the library, a broker url fails the send,
    # naming the module and the loader's reason.
    mkdir "$work/bare"
    cp -P "$libdir"/libvxmetrics.so* "$work/bare/"
    for module in mqtt amqp; do
        LD_LIBRARY_PATH="$work/bare" check_send_refused "$work/consumer/consumer" "$module://127.0.0.1:1" \
            "needs its module $work/bare/libvxmetrics-$module.so.1, which cannot be loaded: $work/bare/libvxmetrics-$module.so.1: cannot open shared object file: No such file or directory"
    done
    echo "built with the CMake package as C++20, ran, sent; modules loaded beside the library, missing ones told"
    ;;

pkg-config)
    install_this_build "$work/prefix"
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    read -r -a flags <<<"$(pkg-config ${pkg_config_static:+"$pkg_config_static"} --cflags --libs vxmetrics)"
    for standard in c++17:201703L c++20:202002L; do
        "$cxx" "-std=${standard%%:*}" "-DCONSUMER_CPLUSPLUS=${standard##*:}" "$here/consumer/main.cpp" \
            -o "$work/consumer-${standard%%:*}" "${flags[@]}"
        LD_LIBRARY_PATH="$libdir" QBUS_URL="file:$work/spool-${standard%%:*}" "$work/consumer-${standard%%:*}"
        check_sent "$work/spool-${standard%%:*}"
    done
    # vxmetrics.pc gives no rpath: outside the loader's folders the program
    # needs LD_LIBRARY_PATH (above) or an rpath of its own.
    if output=$(env -u LD_LIBRARY_PATH QBUS_URL="file:$work/spool-bare" "$work/consumer-c++17" 2>&1); then
        fail "a pkg-config build ran without the library on the loader's path"
    fi
    grep -q 'libvxmetrics.so.1: cannot open shared object file' <<<"$output" ||
        fail "a pkg-config build without the library on the loader's path failed otherwise: $output"
    "$cxx" -std=c++17 "$here/consumer/main.cpp" -o "$work/consumer-rpath" "${flags[@]}" "-Wl,-rpath,$libdir"
    env -u LD_LIBRARY_PATH QBUS_URL="file:$work/spool-rpath" "$work/consumer-rpath"
    check_sent "$work/spool-rpath"
    if "$cxx" -std=c++14 -fsyntax-only "$here/consumer/main.cpp" "${flags[@]}" 2>"$work/c++14.err"; then
        fail "a C++14 build was not refused"
    fi
    grep -q 'vxmetrics needs C++17 or newer' "$work/c++14.err" ||
        fail "a C++14 build failed without saying why: $(head -n 5 "$work/c++14.err")"
    echo "built with pkg-config as C++17 and C++20, ran, sent; needs the library on the loader's path; C++14 refused"
    ;;

add-subdirectory)
    cmake -S "$here/subproject" -B "$work/app" -DVXMETRICS_SOURCE_DIR="$source" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
    cmake --build "$work/app" --parallel "$jobs" >/dev/null
    cmake --install "$work/app" --prefix "$work/prefix" >/dev/null
    test -x "$work/prefix/bin/consumer" || fail "the application was not installed"
    libdir=$(folder_of "$work/prefix" libvxmetrics.so.1)
    test -n "$libdir" || fail "libvxmetrics.so.1 was not installed with the application"
    for module in mqtt amqp; do
        test -f "$libdir/libvxmetrics-$module.so.1" || fail "libvxmetrics-$module.so.1 was not installed with the library"
    done
    for development in include lib/pkgconfig lib/cmake; do
        test ! -e "$work/prefix/$development" || fail "$development was installed without VXMETRICS_INSTALL_DEVELOPMENT"
    done
    test -z "$(folder_of "$work/prefix" libvxmetrics.so)" || fail "the link name was installed without VXMETRICS_INSTALL_DEVELOPMENT"
    # The installed program loads the installed library, not the build's.
    loaded=$(env -u LD_LIBRARY_PATH ldd "$work/prefix/bin/consumer" | awk '$1 == "libvxmetrics.so.1" { print $3 }')
    test "$(realpath -q "$loaded")" = "$(realpath "$libdir/libvxmetrics.so.1")" ||
        fail "the installed program does not load the installed library: $(ldd "$work/prefix/bin/consumer")"
    env -u LD_LIBRARY_PATH QBUS_URL="file:$work/spool" "$work/prefix/bin/consumer"
    check_sent "$work/spool"

    # Asked for, the development files come too (no rebuild: the same objects).
    cmake "$work/app" -DVXMETRICS_INSTALL_DEVELOPMENT=ON >/dev/null
    cmake --install "$work/app" --prefix "$work/prefix-dev" >/dev/null
    check_headers "$work/prefix-dev"
    test -n "$(folder_of "$work/prefix-dev" vxmetrics.pc)" || fail "vxmetrics.pc was not installed"
    test -n "$(folder_of "$work/prefix-dev" vxmetricsConfig.cmake)" || fail "the CMake package was not installed"
    echo "built with add_subdirectory, installed with the application, ran, sent"
    ;;

static)
    cmake -S "$source" -B "$work/library" -DBUILD_SHARED_LIBS=OFF -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE="$build_type" -DVXMETRICS_BUILD_TESTS=OFF -DVXMETRICS_BUILD_TOOLS=OFF \
        -DVXMETRICS_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$work/library" --parallel "$jobs" >/dev/null
    cmake --install "$work/library" --prefix "$work/prefix" >/dev/null
    libdir=$(folder_of "$work/prefix" libvxmetrics.a)
    test -n "$libdir" || fail "libvxmetrics.a was not installed"
    test -z "$(find "$work/prefix" -name 'libvxmetrics.so*')" || fail "a static build installed a shared library"

    build_cmake_consumer "$work/prefix" "$work/consumer"
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    read -r -a flags <<<"$(pkg-config --static --cflags --libs vxmetrics)"
    "$cxx" -std=c++17 "$here/consumer/main.cpp" -o "$work/pkgconfig-consumer" "${flags[@]}"
    for program in "$work/consumer/consumer" "$work/pkgconfig-consumer"; do
        if readelf -d "$program" | grep -q 'NEEDED.*libvxmetrics'; then
            fail "$program needs a shared libvxmetrics"
        fi
        rm -rf "$work/spool"
        env -u LD_LIBRARY_PATH QBUS_URL="file:$work/spool" "$program"
        check_sent "$work/spool"
    done
    echo "a static library, built with the CMake package and with pkg-config --static, ran, sent"
    ;;

modules-off)
    for type in shared static; do
        shared=ON
        [ "$type" = static ] && shared=OFF
        cmake -S "$source" -B "$work/library-$type" -DBUILD_SHARED_LIBS=$shared -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_BUILD_TYPE="$build_type" -DVXMETRICS_BUILD_TESTS=OFF -DVXMETRICS_BUILD_TOOLS=OFF \
            -DVXMETRICS_BUILD_EXAMPLES=OFF -DVXMETRICS_WITH_MQTT=OFF -DVXMETRICS_WITH_AMQP=OFF >/dev/null
        # libmosquitto-dev and librabbitmq-dev cannot be taken away here:
        # the build must not have looked for them.
        if grep -Eiq '^(Mosquitto_|rabbitmq-c_DIR|OPENSSL_)' "$work/library-$type/CMakeCache.txt"; then
            fail "the $type build without modules looked for a broker library: $(grep -Ei '^(Mosquitto_|rabbitmq-c_DIR|OPENSSL_)' "$work/library-$type/CMakeCache.txt")"
        fi
        cmake --build "$work/library-$type" --parallel "$jobs" >/dev/null
        cmake --install "$work/library-$type" --prefix "$work/prefix-$type" >/dev/null
        test -z "$(find "$work/prefix-$type" -name 'libvxmetrics-*')" || fail "a build without modules installed one"
        check_package_names_no_broker_library "$work/prefix-$type"
        if [ "$type" = shared ]; then
            libdir=$(folder_of "$work/prefix-$type" libvxmetrics.so.1)
            check_needs_no_broker_library "$libdir/libvxmetrics.so.1"
        else
            libdir=$(folder_of "$work/prefix-$type" libvxmetrics.a)
        fi
        build_cmake_consumer "$work/prefix-$type" "$work/consumer-$type"
        check_consumer_link "$work/consumer-$type"
        check_needs_no_broker_library "$work/consumer-$type/consumer"
        export PKG_CONFIG_PATH="$libdir/pkgconfig"
        flags=$(pkg-config --static --cflags --libs vxmetrics)
        if grep -Eiq "$broker_libraries|ssl" <<<"$flags"; then
            fail "pkg-config gives a broker library: $flags"
        fi
        LD_LIBRARY_PATH="$libdir" QBUS_URL="file:$work/spool-$type" "$work/consumer-$type/consumer"
        check_sent "$work/spool-$type"
        for module in mqtt amqp; do
            option=$(tr '[:lower:]' '[:upper:]' <<<"$module")
            LD_LIBRARY_PATH="$libdir" check_send_refused "$work/consumer-$type/consumer" "$module://127.0.0.1:1" \
                "the $option transport is not part of this build of vxmetrics (built with VXMETRICS_WITH_$option=OFF)"
        done
    done
    echo "without the broker modules, shared and static: no broker library in the library, the package or the consumer; their urls refused"
    ;;

system)
    libdir=$(dirname "$(realpath "$(pkg-config --variable=libdir vxmetrics)/libvxmetrics.so.1")")
    build_cmake_consumer "" "$work/consumer" -DCMAKE_CXX_STANDARD=20 -DCMAKE_CXX_FLAGS=-DCONSUMER_CPLUSPLUS=202002L
    read -r -a flags <<<"$(pkg-config --cflags --libs vxmetrics)"
    "$cxx" -std=c++17 "$here/consumer/main.cpp" -o "$work/pkgconfig-consumer" "${flags[@]}"
    for program in "$work/consumer/consumer" "$work/pkgconfig-consumer"; do
        # No rpath, no LD_LIBRARY_PATH: the loader's own folders.
        loaded=$(env -u LD_LIBRARY_PATH ldd "$program" | awk '$1 == "libvxmetrics.so.1" { print $3 }')
        test "$(realpath -q "$loaded")" = "$(realpath "$libdir/libvxmetrics.so.1")" ||
            fail "$program does not load the installed library: $(ldd "$program")"
        rm -rf "$work/spool"
        env -u LD_LIBRARY_PATH QBUS_URL="file:$work/spool" "$program"
        check_sent "$work/spool"
        for module in mqtt amqp; do
            output=$(env -u LD_LIBRARY_PATH LD_DEBUG=files QBUS_URL="$module://127.0.0.1:1?no_such_option=1" \
                "$program" 2>&1 || true)
            # The loader may name the folder by another path (/lib, with a
            # merged /usr).
            loaded=$(sed -n "s/.*file=\([^ ]*libvxmetrics-$module\.so\.1\) .*dynamically loaded.*/\1/p" <<<"$output")
            test -n "$loaded" && test "$(realpath "$loaded")" = "$libdir/libvxmetrics-$module.so.1" ||
                fail "the installed $module module was not loaded: $(grep -v '^ *[0-9]*:' <<<"$output")"
        done
    done
    echo "built with the installed CMake package and pkg-config, ran from the loader's folders, sent; modules loaded"
    ;;

*)
    fail "unknown way in: $way"
    ;;
esac
