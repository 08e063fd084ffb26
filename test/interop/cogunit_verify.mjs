// Independent check of a cognitive unit's signature with @libp2p/crypto: the public key is
// taken from the author's did:key DID, the signature is checked over the signed bytes.
//   node cogunit_verify.mjs < lines "did hex(signable) hex(sig)" -> per line "ok", "bad" or "ERR msg"
import { publicKeyFromRaw } from '@libp2p/crypto/keys'
import { base58btc } from 'multiformats/bases/base58'
import { createInterface } from 'node:readline'

const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line) continue
  try {
    const [did, msg, sig] = line.split(' ')
    if (!did.startsWith('did:key:z')) throw new Error('not a did:key DID')
    const raw = base58btc.decode(did.slice('did:key:'.length))
    if (raw[0] !== 0xed || raw[1] !== 0x01) throw new Error('not an Ed25519 key')
    const key = publicKeyFromRaw(raw.slice(2))
    const ok = await key.verify(Buffer.from(msg, 'hex'), Buffer.from(sig, 'hex'))
    console.log(ok ? 'ok' : 'bad')
  } catch (e) {
    console.log('ERR ' + e.message)
  }
}
