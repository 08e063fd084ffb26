// The js-libp2p side of bench/libp2p_bench.cpp: two js nodes on loopback, the same upload
// streams (a sink that counts and answers with 8 bytes), printed in the same format.
// Argument: "tcp" (TCP + Noise + yamux, the default) or "quic" (@chainsafe/libp2p-quic).
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { quic } from '@chainsafe/libp2p-quic'

const SINK = '/bench/sink/1.0.0'
const overQuic = process.argv[2] === 'quic'
const label = overQuic ? 'quic' : 'tcp '
// js-libp2p pings every connection each 10 s and aborts it when a ping misses its timeout;
// behind 16 busy upload streams the ping over QUIC often does, and the monitor then drops a
// healthy connection mid-upload ("connection closed"). The pings stay; the abort goes, on both
// transports alike.
const connectionMonitor = { abortConnectionOnPingFailure: false }
const make = () => createLibp2p(overQuic
  ? {
      addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
      transports: [quic()],
      connectionMonitor,
      connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000 }
    }
  : {
      addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
      transports: [tcp()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      connectionMonitor,
      connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000 }
    })

const a = await make()
const b = await make()
await b.handle(SINK, async (stream) => {
  let total = 0n
  for await (const buf of stream) total += BigInt(buf.byteLength)
  const out = new Uint8Array(8)
  new DataView(out.buffer).setBigUint64(0, total)
  stream.send(out)
  await stream.close()
}, { maxInboundStreams: 64 })

async function upload (conn, bytes) {
  const s = await conn.newStream(SINK, { maxOutboundStreams: 64 })
  const chunk = new Uint8Array(64 * 1024)
  for (let sent = 0; sent < bytes; sent += chunk.length) {
    if (!s.send(chunk)) await s.onDrain()
  }
  const reader = (async () => { for await (const _ of s) { /* the 8-byte answer */ } })()
  await s.close()
  await reader
}

async function throughput (streams, bytesEach) {
  const conn = await a.dial(b.getMultiaddrs()[0])
  const start = performance.now()
  await Promise.all(Array.from({ length: streams }, () => upload(conn, bytesEach)))
  const secs = (performance.now() - start) / 1000
  return bytesEach * streams / secs / 1e6
}

// Idle connections first, in a heap that has not yet held the uploads' buffers, and measured as
// bench/libp2p_bench.cpp measures ours (in a process of their own there): rounds of 50 fresh
// dialer nodes that each connect once and stay, resident memory read around each round after a
// full garbage collection (node --expose-gc), the median of the rounds' growth per connection.
const conns = 50
const rounds = 5
const median = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)]
const settle = () => { if (globalThis.gc) globalThis.gc() }
const dialers = []
const setups = []
const idles = []
for (let r = 0; r < rounds; r++) {
  const fresh = []
  for (let i = 0; i < conns; i++) fresh.push(await make())
  dialers.push(...fresh)
  settle()
  const rssBefore = process.memoryUsage().rss
  const start = performance.now()
  for (const d of fresh) await d.dial(b.getMultiaddrs()[0])
  setups.push((performance.now() - start) / conns)
  await new Promise(resolve => setTimeout(resolve, 300))
  settle()
  idles.push((process.memoryUsage().rss - rssBefore) / 1024 / conns)
}
console.log(`js ${label} connection set-up:        ${median(setups).toFixed(3)} ms (median of ${rounds} rounds)`)
console.log(`js ${label} memory per idle connection: ${median(idles).toFixed(1)} KiB (both ends, median of ${rounds} rounds of ${conns} connections${globalThis.gc ? '' : '; no garbage collection: run node with --expose-gc'})`)
for (const d of dialers) await d.stop()

await throughput(1, 16 << 20)
const one = await throughput(1, 256 << 20)
const sixteen = await throughput(16, 32 << 20)
console.log(`js ${label} single-stream throughput: ${one.toFixed(0)} MB/s`)
console.log(`js ${label} 16-stream throughput:     ${sixteen.toFixed(0)} MB/s`)

await a.stop()
await b.stop()
process.exit(0)
