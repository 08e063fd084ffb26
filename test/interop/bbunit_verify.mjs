// Independent check of the unit files of a blackboard bundle: each line is the hex of one file;
// cborg decodes it strictly, the signed subset (fields 1 to 8, the parent id always present) is
// re-encoded in the length-first canonical order and the signature (field 10) is checked with
// the key of the author's did:key DID (field 6, its field 1).
//   node bbunit_verify.mjs < hex lines -> per line "ok", "bad" or "ERR msg"
import { encode, decode } from 'cborg'
import { publicKeyFromRaw } from '@libp2p/crypto/keys'
import { base58btc } from 'multiformats/bases/base58'
import { createInterface } from 'node:readline'

const strict = { strict: true, useMaps: true, rejectDuplicateMapKeys: true, allowIndefinite: false }

function keyBytes (entry) {
  const token = Array.isArray(entry[0]) ? entry[0][0] : entry[0]
  return Buffer.from(encode(token.value))
}
function lengthFirst (a, b) {
  const x = keyBytes(a)
  const y = keyBytes(b)
  return x.length !== y.length ? x.length - y.length : Buffer.compare(x, y)
}

const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line) continue
  try {
    const unit = decode(Buffer.from(line, 'hex'), strict)
    const head = new Map()
    for (let k = 1; k <= 8; k++) {
      if (unit.has(k)) head.set(k, unit.get(k))
      else if (k === 2) head.set(2, '')
    }
    const signable = encode(head, { mapSorter: lengthFirst })
    const did = unit.get(6).get(1)
    const raw = base58btc.decode(did.slice('did:key:'.length))
    if (raw[0] !== 0xed || raw[1] !== 0x01) throw new Error('not an Ed25519 key')
    const ok = await publicKeyFromRaw(raw.slice(2)).verify(signable, unit.get(10))
    console.log(ok ? 'ok' : 'bad')
  } catch (e) {
    console.log('ERR ' + e.message)
  }
}
