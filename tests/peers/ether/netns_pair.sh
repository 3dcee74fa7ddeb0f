#!/usr/bin/env bash
# Two network namespaces joined by a veth pair, for raw Ethernet tests.
#
#   netns_pair.sh up NS_A NS_B MAC_A MAC_B   creates NS_A (device kv0, MAC_A) and
#                                            NS_B (device kv1, MAC_B), both up
#   netns_pair.sh down NS_A NS_B             deletes both namespaces (and the pair)
set -euo pipefail

case "${1:?command}" in
  up)
    a=$2 b=$3 mac_a=$4 mac_b=$5
    ip netns add "$a"
    ip netns add "$b"
    ip link add kv0 netns "$a" type veth peer name kv1 netns "$b"
    ip -n "$a" link set kv0 address "$mac_a"
    ip -n "$b" link set kv1 address "$mac_b"
    ip -n "$a" link set kv0 up
    ip -n "$b" link set kv1 up
    # No IPv6 chatter (router solicitations, DAD) on the test segment.
    ip netns exec "$a" sysctl -qw net.ipv6.conf.kv0.disable_ipv6=1 || true
    ip netns exec "$b" sysctl -qw net.ipv6.conf.kv1.disable_ipv6=1 || true
    ;;
  down)
    ip netns del "$2" 2>/dev/null || true
    ip netns del "$3" 2>/dev/null || true
    ;;
  *)
    echo "unknown command $1" >&2
    exit 2
    ;;
esac
