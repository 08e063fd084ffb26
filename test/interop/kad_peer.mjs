// A js-libp2p Kademlia peer on "/velk/kad/1.0.0", driven line by line over stdin/stdout by the
// C++ interop tests. The record namespace "test" accepts values that start with "ok" and
// selects the lexically greatest, as the C++ side does. Prints "ADDR <multiaddr>", then:
//   "connect <addr>"     -> "CONNECTED" | "ERR <text>"
//   "rt"                 -> "RT <routing table size>"
//   "put <key> <value>"  -> "PUT" | "ERR <text>"
//   "get <key>"          -> "VALUE <value>" | "ERR <text>"
//   "provide <cid>"      -> "PROVIDED" | "ERR <text>"
//   "findprov <cid>"     -> "PROV <peer id>" for each provider, then "END"
//   "quit" or EOF
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, removePublicAddressesMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import readline from 'node:readline'

const enc = new TextEncoder()
const dec = new TextDecoder()
const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: '/velk/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: removePublicAddressesMapper,
      // The node's own namespaces are checked by our side; this peer only stores and serves.
      validators: {
        'velk-ans': async () => {},
        'velk-rep': async () => {},
        test: async (key, value) => {
          if (!dec.decode(value).startsWith('ok')) throw new Error('not ok')
        }
      },
      selectors: {
        'velk-ans': () => 0,
        'velk-rep': () => 0,
        test: (key, values) => {
          let best = 0
          values.forEach((v, i) => { if (dec.decode(v) > dec.decode(values[best])) best = i })
          return best
        }
      }
    })
  }
})
await node.start()
const dht = node.services.dht
console.log(`ADDR ${node.getMultiaddrs()[0].toString()}`)

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  const [cmd, a, ...rest] = line.split(' ')
  const b = rest.join(' ')
  try {
    if (cmd === 'connect') {
      await node.dial(multiaddr(a))
      console.log('CONNECTED')
    } else if (cmd === 'rt') {
      console.log(`RT ${dht.routingTable.size}`)
    } else if (cmd === 'put') {
      for await (const ev of dht.put(enc.encode(a), enc.encode(b), { signal: AbortSignal.timeout(20000) })) { void ev }
      console.log('PUT')
    } else if (cmd === 'get') {
      let value = null
      for await (const ev of dht.get(enc.encode(a), { signal: AbortSignal.timeout(20000) })) {
        if (ev.name === 'VALUE') value = dec.decode(ev.value)
      }
      console.log(value === null ? 'ERR not found' : `VALUE ${value}`)
    } else if (cmd === 'provide') {
      for await (const ev of dht.provide(CID.parse(a), { signal: AbortSignal.timeout(20000) })) { void ev }
      console.log('PROVIDED')
    } else if (cmd === 'findprov') {
      const seen = new Set()
      try {
        for await (const ev of dht.findProviders(CID.parse(a), { signal: AbortSignal.timeout(15000) })) {
          for (const p of ev.providers ?? []) {
            const id = p.id.toString()
            if (!seen.has(id)) { seen.add(id); console.log(`PROV ${id}`) }
          }
        }
      } catch (e) { void e }
      console.log('END')
    } else if (cmd === 'quit') {
      break
    }
  } catch (e) {
    console.log(`ERR ${String(e.message ?? e).replace(/\n/g, ' ')}`)
  }
}
await node.stop()
process.exit(0)
