// A js-libp2p node (tcp, websockets, quic, noise, yamux, identify, ping) that the C++ interop test
// drives over stdin/stdout, one JSON object per line. It prints {"ready":...} first, then one
// answer per command and an event line for every identify it completes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { webSockets } from '@libp2p/websockets'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { createHash, randomBytes } from 'node:crypto'
import { out, serve } from './json_lines.mjs'

const ECHO = '/test/echo/1.0.0'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0', '/ip4/127.0.0.1/tcp/0/ws', '/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [tcp(), webSockets(), quic()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  connectionManager: { inboundConnectionThreshold: 1000 }
})

async function sendAll (stream, data) {
  const chunk = 64 * 1024
  for (let off = 0; off < data.length; off += chunk) {
    if (!stream.send(data.subarray(off, off + chunk))) await stream.onDrain()
  }
}

async function readAll (stream) {
  const hash = createHash('sha256')
  let n = 0
  for await (const buf of stream) {
    const b = buf.subarray ? buf.subarray() : buf
    hash.update(b)
    n += b.length
  }
  return { n, sha: hash.digest('hex') }
}

await node.handle(ECHO, async (stream) => {
  try {
    for await (const buf of stream) {
      if (!stream.send(buf)) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}, { maxInboundStreams: 256, maxOutboundStreams: 256 })

// Reads what arrives until the peer resets, then reports it. The QUIC transport reports a
// reset stream as an ended one, so ends are counted too.
let resetsSeen = 0
let endsSeen = 0
await node.handle('/test/reset', async (stream) => {
  try {
    for await (const _ of stream) { /* drain */ }
  } catch (err) {
    resetsSeen++
  }
  if (stream.status === 'reset' || stream.status === 'aborted') resetsSeen++
  endsSeen++
})

node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  out({
    event: 'identify',
    peer: d.peerId.toString(),
    agentVersion: d.agentVersion,
    protocolVersion: d.protocolVersion,
    protocols: d.protocols,
    listenAddrs: d.listenAddrs.map(String),
    observedAddr: d.observedAddr ? d.observedAddr.toString() : ''
  })
})

async function echoStreams (target, streams, size, reset) {
  const conn = await node.dial(target)
  const jobs = []
  for (let i = 0; i < streams; i++) {
    jobs.push((async () => {
      const stream = await conn.newStream(ECHO, { maxOutboundStreams: 256 })
      const data = randomBytes(size + i * 1000)
      const want = createHash('sha256').update(data).digest('hex')
      const reader = readAll(stream)
      await sendAll(stream, data)
      await stream.close()
      const got = await reader
      return got.sha === want && got.n === data.length
    })())
  }
  const results = await Promise.all(jobs)
  if (reset) {
    const s = await conn.newStream('/test/reset')
    s.send(new TextEncoder().encode('partial'))
    s.abort(new Error('reset by test'))
  }
  return results.filter(Boolean).length
}

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr))
    return { peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() }
  },
  async ping ({ addr }) {
    const rtt = await node.services.ping.ping(multiaddr(addr))
    return { rtt }
  },
  async echo ({ addr, streams, size, reset }) {
    return { passed: await echoStreams(multiaddr(addr), streams, size, reset) }
  },
  async peerinfo ({ peer }) {
    const p = await node.peerStore.get(peerIdFromString(peer))
    const dec = new TextDecoder()
    return {
      protocols: p.protocols,
      addrs: p.addresses.map(a => a.multiaddr.toString()),
      certified: p.addresses.filter(a => a.isCertified).map(a => a.multiaddr.toString()),
      peerRecord: p.peerRecordEnvelope != null,
      agentVersion: p.metadata.get('AgentVersion') ? dec.decode(p.metadata.get('AgentVersion')) : '',
      protocolVersion: p.metadata.get('ProtocolVersion') ? dec.decode(p.metadata.get('ProtocolVersion')) : ''
    }
  },
  // Opens a stream of proto, writes the hex bytes, ends its side and reads what comes back
  // until the other side ends the stream (or 5 s pass).
  async send ({ addr, proto, hex }) {
    const conn = await node.dial(multiaddr(addr))
    const stream = await conn.newStream(proto)
    const ended = readAll(stream).catch(() => ({ n: 0 }))
    await sendAll(stream, Buffer.from(hex, 'hex'))
    stream.close().catch(() => {})
    const got = await Promise.race([ended, new Promise(resolve => setTimeout(() => resolve(null), 5000))])
    return { read: got ? got.n : 0, ended: got != null }
  },
  async resets () { return { resets: resetsSeen, ends: endsSeen } },
  // The open connections to a peer, with their ids (a reconnection shows as a new id).
  async conns ({ peer }) {
    const cs = node.getConnections(peerIdFromString(peer)).filter(c => c.status === 'open')
    return { ids: cs.map(c => c.id) }
  },
  async hangup ({ peer }) {
    await node.hangUp(peerIdFromString(peer))
    return {}
  },
  async stop () {
    await node.stop()
    setTimeout(() => process.exit(0), 10)
    return {}
  }
}

out({ ready: true, peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

serve(commands)
