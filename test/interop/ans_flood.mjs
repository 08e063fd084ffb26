// A hostile gossip peer: joins "/velk/ans", "/velk/resumes" and "/velk/dm" on a node and floods
// it with name records and agent cards, each signed by a fresh Ed25519 key, and with direct
// messages from its own DID to the node's.
// Usage: node ans_flood.mjs <node multiaddr with /p2p/> <node DID> <count>
// Prints "SENT <records> <cards> <messages>" when done.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { base58btc } from 'multiformats/bases/base58'

const [addr, nodeDID, countText] = process.argv.slice(2)
const count = Number(countText)
const topics = ['/velk/ans', '/velk/resumes', '/velk/dm']
const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), pubsub: gossipsub({ heartbeatInterval: 200, allowPublishToZeroTopicPeers: true }) }
})
await node.start()
const ps = node.services.pubsub
for (const t of topics) ps.subscribe(t)
await node.dial(multiaddr(addr))
const target = addr.split('/p2p/')[1]
for (let i = 0; i < 200; i++) {
  if (topics.every((t) => ps.getSubscribers(t).some((p) => p.toString() === target))) break
  await new Promise((r) => setTimeout(r, 100))
}
const didOf = (pub) => 'did:key:' + base58btc.encode(new Uint8Array([0xed, 0x01, ...pub]))
const sign = (text, secret) =>
  Buffer.from(ed25519.sign(new TextEncoder().encode(text), secret)).toString('base64url')
const enc = (o) => new TextEncoder().encode(JSON.stringify(o))
const now = Date.now()
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z')
const selfDID = didOf(node.peerId.publicKey.raw)
let records = 0, cards = 0, messages = 0
const publish = async (topic, obj) => {
  try { await ps.publish(topic, enc(obj)); return 1 } catch { return 0 }
}
for (let i = 0; i < count; i++) {
  const secret = ed25519.utils.randomSecretKey()
  const did = didOf(ed25519.getPublicKey(secret))
  const rec = { name: `agent://flood-${i}-bot`, peer_id: node.peerId.toString(), ttl: 3600,
    registered_at: iso(now - 10000), expires_at: iso(now + 86400000), owner_id: did, seq: 1 }
  const input = [rec.name, rec.peer_id, '', '[]', '', '', '3600', rec.registered_at,
    rec.expires_at, rec.owner_id, '1'].join('\n')
  rec.signature = sign(input, secret)
  records += await publish('/velk/ans', { action: 'register', record: rec })
  const card = { did, id: 'agent://' + did, name: `flood-${i}`, seq: 1 }
  card.signature = sign(JSON.stringify(card), secret)
  cards += await publish('/velk/resumes', { action: 'publish', card, agent_id: card.id, seq: 1,
    timestamp: iso(Date.now()) })
  messages += await publish('/velk/dm', { msg: { id: `flood-${i}`, from: selfDID, to: nodeDID,
    ciphertext: 'x', algo: 'plain' } })
  if (i % 200 === 199) await new Promise((r) => setTimeout(r, 20))
}
await new Promise((r) => setTimeout(r, 2000))
console.log(`SENT ${records} ${cards} ${messages}`)
await node.stop()
process.exit(0)
