// Independent signer of task-lifecycle envelopes with cborg and @libp2p/crypto: builds the
// signing input itself (a CBOR map of integer keys, every payload number a 64-bit float, the
// members of every object in cborg's length-first order), signs it with an Ed25519 key made
// from a seed, and prints the envelope with its signature, the signing input and the CID.
//
//   node clmp_sign.mjs < request lines -> per line {"envelope","signing","cid"} or "ERR msg"
// A request: {"seed": 64 hex digits, "envelope": {id,type,to,payload,ts,clock,ack,refs},
//             "int_numbers": whole payload numbers as CBOR integers (a wrong signer),
//             "upper": the signature in upper-case hex}
import { encode, Token, Type } from 'cborg'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { base58btc } from 'multiformats/bases/base58'
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'

const hex = (u8) => Buffer.from(u8).toString('hex')

// Keys are BigInts, so that the number encoder below touches payload numbers only.
function envelopeMap (env, withSig) {
  const m = new Map()
  m.set(1n, env.id)
  m.set(2n, env.type)
  m.set(3n, env.from)
  if (env.to) m.set(4n, env.to)
  m.set(5n, env.payload === undefined ? null : env.payload)
  if (withSig) m.set(6n, env.sig)
  m.set(7n, BigInt(env.ts))
  m.set(8n, BigInt(env.clock))
  if (env.ack) m.set(9n, true)
  if (env.refs && env.refs.length) {
    m.set(10n, env.refs.map((r) => {
      const x = new Map([[1n, r.type], [2n, r.cid]])
      if (r.inline) x.set(3n, Uint8Array.from(Buffer.from(r.inline, 'base64')))
      return x
    }))
  }
  return m
}

function cbor (value, intNumbers) {
  const options = { float64: true }
  if (!intNumbers) options.typeEncoders = { number: (n) => [new Token(Type.float, n)] }
  return encode(value, options)
}

const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line) continue
  try {
    const req = JSON.parse(line)
    const key = await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(req.seed, 'hex')))
    const env = { ...req.envelope }
    env.from = 'did:key:' + base58btc.encode(new Uint8Array([0xed, 0x01, ...key.publicKey.raw]))
    const signing = cbor(envelopeMap(env, false), req.int_numbers)
    const sig = hex(await key.sign(signing))
    env.sig = req.upper ? sig.toUpperCase() : sig
    const cid = createHash('sha256').update(cbor(envelopeMap(env, true), req.int_numbers)).digest('hex')
    console.log(JSON.stringify({ envelope: env, signing: hex(signing), cid }))
  } catch (e) {
    console.log('ERR ' + e.message)
  }
}
