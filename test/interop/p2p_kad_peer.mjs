// A js-libp2p Kademlia peer on "/velk/kad/1.0.0" with the node's record namespaces "velk-ans"
// and "velk-rep" (accept every value, take the first), driven line by line over stdin/stdout by
// the node's interop tests. Prints "ADDR <multiaddr>", then:
//   "connect <addr>"     -> "CONNECTED" | "ERR <text>"
//   "rt"                 -> "RT <routing table size>"
//   "get <key>"          -> "VALUE <value>" | "ERR <text>"
//   "quit" or EOF
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, removePublicAddressesMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const enc = new TextEncoder()
const dec = new TextDecoder()
const permissive = async () => {}
const first = () => 0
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
      validators: { 'velk-ans': permissive, 'velk-rep': permissive },
      selectors: { 'velk-ans': first, 'velk-rep': first }
    })
  }
})
await node.start()
const dht = node.services.dht
console.log(`ADDR ${node.getMultiaddrs()[0].toString()}`)

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  const [cmd, a] = line.split(' ')
  try {
    if (cmd === 'connect') {
      await node.dial(multiaddr(a))
      console.log('CONNECTED')
    } else if (cmd === 'rt') {
      console.log(`RT ${dht.routingTable.size}`)
    } else if (cmd === 'get') {
      let value = null
      for await (const ev of dht.get(enc.encode(a), { signal: AbortSignal.timeout(20000) })) {
        if (ev.name === 'VALUE') value = dec.decode(ev.value)
      }
      console.log(value === null ? 'ERR not found' : `VALUE ${value}`)
    } else if (cmd === 'quit') {
      break
    }
  } catch (e) {
    console.log(`ERR ${String(e.message ?? e).replace(/\n/g, ' ')}`)
  }
}
await node.stop()
process.exit(0)
