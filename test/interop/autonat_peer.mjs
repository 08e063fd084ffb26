// A js-libp2p node with AutoNAT v2 (@libp2p/autonat-v2, client and server) that the C++
// reachability tests drive over stdin/stdout, one JSON object per line.
// Arguments: ip=<IPv4 to listen on> [announce=<multiaddr>] - an extra address it claims.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { out, serve } from './json_lines.mjs'

const args = process.argv.slice(2)
const arg = (name) => { const a = args.find(a => a.startsWith(name + '=')); return a && a.slice(name.length + 1) }
const addresses = { listen: ['/ip4/' + (arg('ip') || '127.0.0.1') + '/tcp/0'] }
if (arg('announce')) addresses.appendAnnounce = [arg('announce')]

// A service only to reach the address manager, which holds the verdicts on our addresses.
const probe = (components) => ({ components })

const node = await createLibp2p({
  addresses,
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping(), autonat: autoNATv2({ startupDelay: 100 }), probe },
  connectionGater: { denyDialMultiaddr: () => false },
  connectionManager: { inboundConnectionThreshold: 1000 }
})

const commands = {
  async dial ({ addr }) {
    const c = await node.dial(multiaddr(addr))
    return { addr: c.remoteAddr.toString() }
  },
  async addrs () {
    return {
      addrs: node.services.probe.components.addressManager.getAddressesWithMetadata()
        .map(a => ({ addr: a.multiaddr.toString(), verified: a.verified, type: a.type }))
    }
  }
}

// Unverified addresses are not among getMultiaddrs(): the listen addresses come from the
// transports.
const listening = node.services.probe.components.transportManager.getAddrs().map(String)
out({ ready: true, peer: node.peerId.toString(), addrs: listening.map(a => a + '/p2p/' + node.peerId.toString()) })

serve(commands)
