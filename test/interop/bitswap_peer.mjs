// A js-libp2p node running @helia/bitswap over a memory blockstore, driven line by line over
// stdin/stdout by the C++ interop tests. Prints "ADDR <multiaddr>", then:
//   "connect <addr>"   -> "CONNECTED" | "ERR <text>"
//   "put <base64>"     -> "CID <cid>" (a raw block, announced to bitswap)
//   "want <cid>"       -> "BLOCK <base64>" | "ERR <text>"
//   "getmany <cid>..." -> "GOT <count> <bytes> <ms>" | "ERR <text>" (all at once)
//   "quit" or EOF
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { defaultLogger } from '@libp2p/logger'
import { multiaddr } from '@multiformats/multiaddr'
import { withBitswap } from '@helia/bitswap'
import { MemoryBlockstore } from 'blockstore-core'
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'
import readline from 'node:readline'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})
await node.start()

const blockstore = new MemoryBlockstore()
let broker
const mixins = []
// The few parts of a Helia node that the bitswap block broker uses.
const helia = {
  status: 'starting',
  logger: defaultLogger(),
  blockstore,
  libp2p: node,
  routing: { async * findProviders () {}, async provide () {} },
  getHasher: async (code) => {
    if (code === sha256.code) return sha256
    throw new Error(`no hasher ${code}`)
  },
  hasBlockBroker: () => false,
  addBlockBroker: (b) => { broker = b },
  addMixin: (m) => { mixins.push(m) }
}
withBitswap(helia)
for (const m of mixins) await m.start(helia)
const bitswap = broker.bitswap

console.log(`ADDR ${node.getMultiaddrs()[0].toString()}`)

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  const [cmd, ...args] = line.trim().split(/\s+/)
  try {
    if (cmd === 'quit') break
    if (cmd === 'connect') {
      await node.dial(multiaddr(args[0]))
      console.log('CONNECTED')
    } else if (cmd === 'put') {
      const bytes = Buffer.from(args[0], 'base64')
      const cid = CID.createV1(0x55, await sha256.digest(bytes))
      await blockstore.put(cid, bytes)
      await bitswap.notify(cid)
      console.log(`CID ${cid.toString()}`)
    } else if (cmd === 'want') {
      const bytes = await bitswap.want(CID.parse(args[0]), { signal: AbortSignal.timeout(20000) })
      console.log(`BLOCK ${Buffer.from(bytes).toString('base64')}`)
    } else if (cmd === 'getmany') {
      const start = Date.now()
      const blocks = await Promise.all(args.map((c) =>
        bitswap.want(CID.parse(c), { signal: AbortSignal.timeout(60000) })))
      const total = blocks.reduce((n, b) => n + b.length, 0)
      console.log(`GOT ${blocks.length} ${total} ${Date.now() - start}`)
    } else {
      console.log(`ERR unknown command ${cmd}`)
    }
  } catch (e) {
    console.log(`ERR ${String(e.message ?? e).replace(/\n/g, ' ')}`)
  }
}
await node.stop()
process.exit(0)
