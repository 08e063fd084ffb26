#!/bin/sh
# A home network behind a masquerading router, for tests (run as root inside a private network
# namespace; everything it makes is named after TAG and removed by "down").
#
#   natlab.sh up TAG DIR [upnp|natpmp|none] [1|2]   builds the lab (with one or two home
#                                                   networks), starts miniupnpd unless "none"
#   natlab.sh down TAG DIR                          stops miniupnpd and removes the lab
#
# The calling namespace is the internet side: it gets 11.7.0.2/24 on the link to the router,
# whose public address is 11.7.0.1. Namespace TAG-r is the router (nftables masquerade, and
# miniupnpd listening only on the home side); TAG-c is a home machine at 192.168.7.2 with the
# router (192.168.7.1) as its default gateway. With "upnp" miniupnpd answers UPnP IGD and
# NAT-PMP, with "natpmp" only NAT-PMP.
#
# With two home networks a second router TAG-r2 (public address 11.8.0.1, the internet side
# 11.8.0.2 on its link) masquerades a second home machine TAG-c2 at 192.168.8.2, and the
# internet side forwards between the two routers. Both routers then also drop unsolicited
# packets addressed to themselves, as most home routers do: a reset or a port-unreachable
# answer would leave a connection-tracking entry that makes the router pick another outside
# port for its home machine's next packets to that peer, which no hole punch survives.
set -eu
cmd=$1 tag=$2 dir=$3 mode=${4:-upnp} homes=${5:-1}
r=$tag-r c=$tag-c r2=$tag-r2 c2=$tag-c2

down() {
  if [ -f "$dir/miniupnpd.pid" ]; then
    kill "$(cat "$dir/miniupnpd.pid")" 2>/dev/null || true
    # miniupnpd removes its rules on the way out; give it the moment it needs.
    i=0
    while [ $i -lt 50 ] && kill -0 "$(cat "$dir/miniupnpd.pid")" 2>/dev/null; do
      sleep 0.1
      i=$((i + 1))
    done
    rm -f "$dir/miniupnpd.pid"
  fi
  ip link del "${tag}x" 2>/dev/null || true
  ip link del "${tag}y" 2>/dev/null || true
  for ns in "$c" "$r" "$c2" "$r2"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

if [ "$cmd" = down ]; then
  down
  exit 0
fi

for tool in ip nft; do
  command -v $tool >/dev/null || { echo "natlab: $tool missing" >&2; exit 2; }
done
if [ "$mode" != none ] && ! command -v miniupnpd >/dev/null && [ ! -x /usr/sbin/miniupnpd ]; then
  echo "natlab: miniupnpd missing" >&2
  exit 2
fi
mkdir -p "$dir"
down
ip netns add "$r"
ip netns add "$c"
ip -n "$r" link set lo up
ip -n "$c" link set lo up

# internet side <-> router
ip link add "${tag}x" type veth peer name "${tag}e"
ip link set "${tag}e" netns "$r"
ip addr add 11.7.0.2/24 dev "${tag}x"
ip link set "${tag}x" up
ip -n "$r" addr add 11.7.0.1/24 dev "${tag}e"
ip -n "$r" link set "${tag}e" up

# router <-> home machine
ip -n "$r" link add "${tag}i" type veth peer name "${tag}c" netns "$c"
ip -n "$r" addr add 192.168.7.1/24 dev "${tag}i"
ip -n "$r" link set "${tag}i" up
ip -n "$c" addr add 192.168.7.2/24 dev "${tag}c"
ip -n "$c" link set "${tag}c" up
ip -n "$c" route add default via 192.168.7.1

# The router's rules: masquerade, forwarding only what the home side started (or miniupnpd
# opened), and in the two-home lab silence towards unsolicited packets.
router_rules() { # NS EXT INT FILE
  stealth=""
  [ "$homes" = 2 ] && stealth="chain input {
    type filter hook input priority 0; policy accept;
    iifname \"$2\" ct state new drop
  }"
  cat >"$4" <<NFT
table inet velklab {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "$3" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  $stealth
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "$2" masquerade
  }
  chain postrouting_miniupnpd {
  }
}
NFT
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$1" nft -f "$4"
}
router_rules "$r" "${tag}e" "${tag}i" "$dir/router.nft"

if [ "$homes" = 2 ]; then
  ip netns add "$r2"
  ip netns add "$c2"
  ip -n "$r2" link set lo up
  ip -n "$c2" link set lo up
  ip link add "${tag}y" type veth peer name "${tag}f"
  ip link set "${tag}f" netns "$r2"
  ip addr add 11.8.0.2/24 dev "${tag}y"
  ip link set "${tag}y" up
  ip -n "$r2" addr add 11.8.0.1/24 dev "${tag}f"
  ip -n "$r2" link set "${tag}f" up
  ip -n "$r2" link add "${tag}j" type veth peer name "${tag}d" netns "$c2"
  ip -n "$r2" addr add 192.168.8.1/24 dev "${tag}j"
  ip -n "$r2" link set "${tag}j" up
  ip -n "$c2" addr add 192.168.8.2/24 dev "${tag}d"
  ip -n "$c2" link set "${tag}d" up
  ip -n "$c2" route add default via 192.168.8.1
  # The internet side carries packets between the two routers' public addresses.
  ip -n "$r" route add default via 11.7.0.2
  ip -n "$r2" route add default via 11.8.0.2
  sysctl -qw net.ipv4.ip_forward=1
  router_rules "$r2" "${tag}f" "${tag}j" "$dir/router2.nft"
fi

[ "$mode" = none ] && exit 0
upnp=yes
[ "$mode" = natpmp ] && upnp=no
cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=${tag}e
listening_ip=${tag}i
http_port=0
enable_upnp=$upnp
enable_natpmp=yes
secure_mode=yes
system_uptime=yes
uuid=3b7e9d4c-7a51-4c2e-9f0e-$(printf '%012d' $$)
upnp_table_name=velklab
upnp_nat_table_name=velklab
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
lease_file=$dir/miniupnpd.leases
allow 1024-65535 192.168.7.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
bin=$(command -v miniupnpd || echo /usr/sbin/miniupnpd)
ip netns exec "$r" "$bin" -d -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.own.pid" >"$dir/miniupnpd.log" 2>&1 &
echo $! >"$dir/miniupnpd.pid"
# Ready once it says it listens for NAT-PMP, its last step.
i=0
while [ $i -lt 50 ]; do
  if grep -q "Listening for NAT-PMP" "$dir/miniupnpd.log"; then exit 0; fi
  sleep 0.1
  i=$((i + 1))
done
echo "natlab: miniupnpd did not start:" >&2
cat "$dir/miniupnpd.log" >&2
exit 1
