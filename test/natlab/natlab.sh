#!/bin/sh
# A home network behind a masquerading router, for tests (run as root inside a private network
# namespace; everything it makes is named after TAG and removed by "down").
#
#   natlab.sh up TAG DIR [upnp|natpmp|none]   builds the lab, starts miniupnpd unless "none"
#   natlab.sh down TAG DIR                    stops miniupnpd and removes the lab
#
# The calling namespace is the internet side: it gets 11.7.0.2/24 on the link to the router,
# whose public address is 11.7.0.1. Namespace TAG-r is the router (nftables masquerade, and
# miniupnpd listening only on the home side); TAG-c is a home machine at 192.168.7.2 with the
# router (192.168.7.1) as its default gateway. With "upnp" miniupnpd answers UPnP IGD and
# NAT-PMP, with "natpmp" only NAT-PMP.
set -eu
cmd=$1 tag=$2 dir=$3 mode=${4:-upnp}
r=$tag-r c=$tag-c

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
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$r" 2>/dev/null || true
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

ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
cat >"$dir/router.nft" <<NFT
table inet velklab {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "${tag}i" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "${tag}e" masquerade
  }
  chain postrouting_miniupnpd {
  }
}
NFT
ip netns exec "$r" nft -f "$dir/router.nft"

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
