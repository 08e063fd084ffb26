// A js-libp2p node with the circuit relay v2 transport (and, with the argument "server", the
// relay service) that the C++ relay tests drive over stdin/stdout, one JSON object per line.
// Arguments: [server] [relay=<multiaddr with /p2p/>] - with a relay it reserves there at start
// (it listens on "<relay>/p2p-circuit") and reports its relayed addresses once it holds one.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayTransport, circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { out, serve, reportReservation } from './json_lines.mjs'

const ECHO = '/test/echo/1.0.0'
const args = process.argv.slice(2)
const server = args.includes('server')
const relayArg = args.find(a => a.startsWith('relay='))
const listen = ['/ip4/127.0.0.1/tcp/0']
if (relayArg) listen.push(relayArg.slice('relay='.length) + '/p2p-circuit')

const services = { identify: identify(), ping: ping() }
if (server) {
  services.relay = circuitRelayServer({
    reservations: { maxReservations: 8, applyDefaultLimit: true }
  })
}

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services,
  connectionGater: { denyDialMultiaddr: () => false },
  connectionManager: { inboundConnectionThreshold: 1000 }
})

await node.handle(ECHO, async (stream) => {
  try {
    for await (const buf of stream) {
      if (!stream.send(buf)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}, { runOnLimitedConnection: true })

const relayed = () => node.getMultiaddrs().map(String).filter(a => a.includes('/p2p-circuit'))

const commands = {
  async ping ({ addr }) {
    const rtt = await node.services.ping.ping(multiaddr(addr))
    return { rtt }
  },
  async echo ({ addr, text }) {
    const stream = await node.dialProtocol(multiaddr(addr), ECHO, { runOnLimitedConnection: true })
    stream.send(new TextEncoder().encode(text))
    await stream.close()
    let got = ''
    for await (const buf of stream) got += new TextDecoder().decode(buf.subarray ? buf.subarray() : buf)
    return { got }
  },
  async addrs () { return { addrs: node.getMultiaddrs().map(String), relayed: relayed() } },
  async conns ({ peer }) {
    return {
      conns: node.getConnections().filter(c => !peer || c.remotePeer.toString() === peer)
        .map(c => ({ peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), limited: c.limits != null }))
    }
  },
  async reservations () {
    return { count: server ? node.services.relay.reservations.size : 0 }
  }
}

out({ ready: true, peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
if (relayArg) {
  reportReservation(node)
}

serve(commands)
