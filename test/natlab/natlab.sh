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
# One home network: router namespace R with public address 11.N.0.1 on a link EXT to the internet
# side (which gets 11.N.0.2), and home machine C at 192.168.N.2 on the link INT.
home_net() { # R C N EXT OUT INT HOME
  ip netns add "$1"
  ip netns add "$2"
  ip -n "$1" link set lo up
  ip -n "$2" link set lo up
  # internet side <-> router
  ip link add "$5" type veth peer name "$4"
  ip link set "$4" netns "$1"
  ip addr add "11.$3.0.2/24" dev "$5"
  ip link set "$5" up
  ip -n "$1" addr add "11.$3.0.1/24" dev "$4"
  ip -n "$1" link set "$4" up
  # router <-> home machine
  ip -n "$1" link add "$6" type veth peer name "$7" netns "$2"
  ip -n "$1" addr add "192.168.$3.1/24" dev "$6"
  ip -n "$1" link set "$6" up
  ip -n "$2" addr add "192.168.$3.2/24" dev "$7"
  ip -n "$2" link set "$7" up
  ip -n "$2" route add default via "192.168.$3.1"
}
home_net "$r" "$c" 7 "${tag}e" "${tag}x" "${tag}i" "${tag}c"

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
  home_net "$r2" "$c2" 8 "${tag}f" "${tag}y" "${tag}j" "${tag}d"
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
