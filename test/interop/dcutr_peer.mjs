// A js-libp2p node with the circuit relay transport and hole punching (@libp2p/dcutr) that the
// C++ hole-punching tests drive over stdin/stdout, one JSON object per line.
// Arguments: ip=<IPv4 to listen on> [relay=<multiaddr with /p2p/>] - with a relay it reserves
// there at start and reports its relayed addresses once it holds one.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { out, serve, reportReservation } from './json_lines.mjs'

const args = process.argv.slice(2)
const arg = (name) => { const a = args.find(a => a.startsWith(name + '=')); return a && a.slice(name.length + 1) }
const relay = arg('relay')
const listen = ['/ip4/' + (arg('ip') || '127.0.0.1') + '/tcp/0']
if (relay) listen.push(relay + '/p2p-circuit')

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping(), dcutr: dcutr() },
  connectionGater: { denyDialMultiaddr: () => false },
  connectionManager: { inboundConnectionThreshold: 1000 }
})


const commands = {
  async dial ({ addr }) {
    const c = await node.dial(multiaddr(addr))
    return { addr: c.remoteAddr.toString(), limited: c.limits != null }
  },
  async conns ({ peer }) {
    return {
      conns: node.getConnections().filter(c => !peer || c.remotePeer.toString() === peer)
        .map(c => ({ addr: c.remoteAddr.toString(), limited: c.limits != null, dir: c.direction }))
    }
  }
}

out({ ready: true, peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
if (relay) {
  reportReservation(node)
}

serve(commands)
