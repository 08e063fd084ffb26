// A js-libp2p gossipsub peer driven line by line over stdin/stdout by the C++ interop tests.
// argv[2]: the topic; argv[3], optional: the hex Ed25519 seed of the peer's key (a fresh key
// without it). Prints "ADDR <multiaddr with /p2p/>" once started, then:
//   "connect <addr>"  -> dials, prints "CONNECTED" or "ERR <text>"
//   "peers"           -> prints "PEERS <number of topic subscribers known>"
//   "scores"          -> prints "SCORES" and, per connected peer, " <peer id>=<score>[*]", a star
//                        marking the peers in the topic's mesh
//   "publish <text>"  -> publishes, prints "PUBLISHED" or "ERR <text>"
//   "send <text>"     -> publishes, prints "SENT <number of peers it went out to>" or "ERR <text>";
//                        js counts a subscriber whose stream is not open yet, then drops its copy
//   "stream <addr> <protocol> <hex>" -> opens a stream, writes the bytes, reads until the other
//                     side ends it, prints "STREAM <bytes read>" or "ERR <text>"
//   "ask <addr> <protocol> <hex>" -> opens a stream, writes the bytes and closes its side, reads
//                     until the other side ends it, prints "REPLY <hex of the bytes read>" or
//                     "ERR <text>"
//   "serve <protocol> <hex> [<hex> ...]" -> answers each stream of protocol: for each hex in
//                     turn reads a chunk and writes its bytes, then closes; prints
//                     "SERVED <protocol>" per stream answered
//   "hold <addr> <protocol> <n>" -> opens n streams at once and keeps them, never writing or
//                     reading; prints "HELD <number opened>"
//   "sub <topic>"     -> subscribes to one more topic, prints "SUBSCRIBED"
//   "count <topic>"   -> prints "COUNT <number of subscribers of that topic known>"
//   "pubto <topic> <text>" -> publishes on any topic, also one nobody subscribes to, prints
//                     "PUBLISHED" or "ERR <text>"
//   "quit" or EOF     -> stops the node and exits
// Every message received on the topic is printed as "RECV <author peer id> <text>".
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import readline from 'node:readline'

const topic = process.argv[2]
const seed = process.argv[3]
const node = await createLibp2p({
  ...(seed ? { privateKey: await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(seed, 'hex'))) } : {}),
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({ heartbeatInterval: 200 })
  }
})
await node.start()
const ps = node.services.pubsub
ps.addEventListener('message', (evt) => {
  const m = evt.detail
  if (m.topic !== topic) return
  const from = m.type === 'signed' ? m.from.toString() : '-'
  console.log(`RECV ${from} ${new TextDecoder().decode(m.data)}`)
})
ps.subscribe(topic)
console.log(`ADDR ${node.getMultiaddrs()[0].toString()}`)

const held = []
const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  const [cmd, ...rest] = line.split(' ')
  const arg = rest.join(' ')
  try {
    if (cmd === 'connect') {
      await node.dial(multiaddr(arg))
      console.log('CONNECTED')
    } else if (cmd === 'peers') {
      console.log(`PEERS ${ps.getSubscribers(topic).length}`)
    } else if (cmd === 'scores') {
      const mesh = new Set(ps.getMeshPeers(topic).map(String))
      const parts = node.getPeers().map((p) => ` ${p}=${ps.getScore(p.toString()).toFixed(1)}${mesh.has(p.toString()) ? '*' : ''}`)
      console.log(`SCORES${parts.join('')}`)
    } else if (cmd === 'send') {
      const { recipients } = await ps.publish(topic, new TextEncoder().encode(arg))
      console.log(`SENT ${recipients.length}`)
    } else if (cmd === 'publish') {
      await ps.publish(topic, new TextEncoder().encode(arg))
      console.log('PUBLISHED')
    } else if (cmd === 'stream') {
      const [addr, proto, hex] = rest
      const stream = await node.dialProtocol(multiaddr(addr), proto)
      stream.send(Uint8Array.from(Buffer.from(hex ?? '', 'hex')))
      let n = 0
      for await (const buf of stream) n += (buf.subarray ? buf.subarray() : buf).length
      console.log(`STREAM ${n}`)
    } else if (cmd === 'sendclose') {
      // One message, then the writable end is closed, as a one-message protocol expects.
      const [addr, proto, hex] = rest
      const stream = await node.dialProtocol(multiaddr(addr), proto)
      stream.send(Uint8Array.from(Buffer.from(hex ?? '', 'hex')))
      const reading = (async () => {
        let n = 0
        for await (const buf of stream) n += (buf.subarray ? buf.subarray() : buf).length
        return n
      })()
      await stream.close()
      console.log(`STREAM ${await reading}`)
    } else if (cmd === 'ask') {
      const [addr, proto, hex] = rest
      const stream = await node.dialProtocol(multiaddr(addr), proto)
      stream.send(Uint8Array.from(Buffer.from(hex ?? '', 'hex')))
      const reading = (async () => {
        const chunks = []
        for await (const buf of stream) chunks.push(Buffer.from(buf.subarray ? buf.subarray() : buf))
        return Buffer.concat(chunks)
      })()
      await stream.close()
      console.log(`REPLY ${(await reading).toString('hex')}`)
    } else if (cmd === 'serve') {
      const [proto, ...hexes] = rest
      const replies = hexes.map((h) => Uint8Array.from(Buffer.from(h, 'hex')))
      await node.unhandle(proto).catch(() => {})
      await node.handle(proto, async (stream) => {
        try {
          const reading = stream[Symbol.asyncIterator]()
          for (const reply of replies) {
            if ((await reading.next()).done) break
            if (!stream.send(reply)) await stream.onDrain()
          }
          await stream.close()
          console.log(`SERVED ${proto}`)
        } catch (err) {
          stream.abort(err)
        }
      })
      console.log('SERVING')
    } else if (cmd === 'hold') {
      const [addr, proto, n] = rest
      const opened = await Promise.all(Array.from({ length: Number(n) }, () =>
        node.dialProtocol(multiaddr(addr), proto).catch(() => null)))
      for (const s of opened) if (s) held.push(s)
      console.log(`HELD ${opened.filter(Boolean).length}`)
    } else if (cmd === 'sub') {
      ps.subscribe(arg)
      console.log('SUBSCRIBED')
    } else if (cmd === 'count') {
      console.log(`COUNT ${ps.getSubscribers(arg).length}`)
    } else if (cmd === 'pubto') {
      const [t, ...words] = rest
      await ps.publish(t, new TextEncoder().encode(words.join(' ')), { allowPublishToZeroTopicPeers: true })
      console.log('PUBLISHED')
    } else if (cmd === 'quit') {
      break
    }
  } catch (e) {
    console.log(`ERR ${String(e.message ?? e).replace(/\n/g, ' ')}`)
  }
}
await node.stop()
process.exit(0)
