// Independent answers for the identity and multiformats cross-check: reads one JSON request
// (argv[2]) and prints one JSON answer computed with @libp2p/peer-id, @libp2p/crypto,
// multiformats and @multiformats/multiaddr.
import { publicKeyFromRaw } from '@libp2p/crypto/keys'
import { peerIdFromPublicKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import { base32 } from 'multiformats/bases/base32'
import { base36 } from 'multiformats/bases/base36'
import { base58btc } from 'multiformats/bases/base58'
import { base64, base64url } from 'multiformats/bases/base64'
import { sha256 } from 'multiformats/hashes/sha2'

const hex = (b) => Buffer.from(b).toString('hex')
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'))

const req = JSON.parse(process.argv[2])
const out = { peers: [], parsed: [], cids: [], addrs: [] }

for (const k of req.keys) {
  const id = peerIdFromPublicKey(publicKeyFromRaw(unhex(k)))
  out.peers.push({
    peer: id.toString(),
    cid: id.toCID().toString(),
    did: 'did:key:' + base58btc.encode(new Uint8Array([0xed, 0x01, ...unhex(k)])),
  })
}

// Our texts parsed back: the key each of them names.
for (const text of req.peer_texts) {
  const id = peerIdFromString(text)
  out.parsed.push(hex(id.publicKey.raw))
}

for (const c of req.cids) {
  const cid = CID.createV1(c.codec, await sha256.digest(unhex(c.data)))
  out.cids.push({
    base32: cid.toString(base32),
    base36: cid.toString(base36),
    base58btc: cid.toString(base58btc),
    base64: cid.toString(base64),
    base64url: cid.toString(base64url),
    v0: c.codec === 0x70 ? cid.toV0().toString() : '',
    bytes: hex(cid.bytes),
  })
}

for (const a of req.addrs) {
  const m = multiaddr(a)
  out.addrs.push(hex(m.bytes))
}

process.stdout.write(JSON.stringify(out))
