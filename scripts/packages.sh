# Installs the named Debian packages that are missing. Sourced by the scripts.
vx_ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "error: missing packages ${missing[*]}; run as root or install them" >&2
            return 1
        fi
    fi
    # The brokers among them (mosquitto, rabbitmq-server) would start as
    # system services on install; the tests start their own on free ports, so
    # a policy that refuses service starts is in place for the install unless
    # the machine has one already. A service that cannot start would fail
    # the install.
    local policy=/usr/sbin/policy-rc.d
    local placed=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod 755 "$policy"
        placed=1
    fi
    local status=0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq || status=$?
    if [ "$status" -eq 0 ]; then
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
            status=$?
    fi
    if [ "$placed" -eq 1 ]; then
        "${sudo[@]}" rm -f "$policy"
    fi
    return "$status"
}
