#!/usr/bin/env bash
# Who holds the protocol's UDP ports 13487 and 13488 in this network
# namespace, from /proc. Sourced by scripts/demo.sh; run by the test suite
# before any test that uses the ports:
#
#   scripts/udp-ports.sh check <name>   exit 0 when both ports are free; else
#                                       one line per held port on standard
#                                       error, "<name>: UDP port N is taken
#                                       by process PID (COMMAND)", and exit 1
#
# Only a socket that the programs' binds of 127.0.0.1 would collide with
# counts: one bound to 127.0.0.1 or to the IPv4 wildcard, and an IPv6 one
# bound to ::ffff:127.0.0.1 or to the IPv6 wildcard (which takes IPv4 too
# unless it was made IPv6-only, which /proc does not show). 127.0.0.2 or
# ::1 on the same port do not collide.

# udp_port_holders <port>: one line per process holding the port, sorted.
udp_port_holders() {
    local hex inode fd pid found
    hex=$(printf '%04X' "$1")
    # The address column is the kernel's 32-bit words as hex, in the host's
    # byte order: 127.0.0.1 reads 0100007F on a little-endian machine.
    # (Written out in full: not every awk takes a{n} in a pattern.)
    awk -v p="$hex" '
        BEGIN {
            z = "0000000000000000"
            split("00000000 0100007F 7F000001", v4)
            split(z z " " z "FFFF00000100007F " z "0000FFFF7F000001", v6)
            for (i in v4) conflict["udp", v4[i]] = 1
            for (i in v6) conflict["udp6", v6[i]] = 1
        }
        FNR == 1 { next }
        {
            n = split($2, a, ":")
            if (n == 2 && a[2] == p && (substr(FILENAME, 11), a[1]) in conflict) print $10
        }' /proc/net/udp /proc/net/udp6 2>/dev/null |
        while read -r inode; do
            found=0
            while read -r fd; do
                pid=${fd#/proc/}
                pid=${pid%%/*}
                printf 'process %s (%s)\n' "$pid" "$(tr '\0\n\t' '   ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-80 | sed 's/ $//')"
                found=1
            done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null)
            [ "$found" = 1 ] || echo "a socket of a process this script cannot see"
        done | sort -u
}

# udp_ports_check <name>: the check described at the top.
udp_ports_check() {
    local port holders busy=0
    for port in 13487 13488; do
        holders=$(udp_port_holders "$port")
        if [ -n "$holders" ]; then
            echo "$1: UDP port $port is taken by $(echo "$holders" | paste -sd ';' - | sed 's/;/; /g')" >&2
            busy=1
        fi
    done
    [ "$busy" = 0 ]
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    case "${1:-}" in
    check) ;;
    *)
        echo "usage: udp-ports.sh check <name>" >&2
        exit 2
        ;;
    esac
    if ! udp_ports_check "${2:-udp-ports}"; then
        echo "${2:-udp-ports}: stop it, or run in a network namespace of its own:" \
            "unshare -n sh -c 'ip link set lo up && ...' (or unshare -rn as a user)" >&2
        exit 1
    fi
fi
