// Cross-check of our CBOR encoder and decoder against cborg, an independent strict
// implementation with the RFC 7049 length-first canonical order and shortest floats.
//
//   node cbor_check.mjs roundtrip   < hex lines   -> per line: hex of encode(decode(line)), or "ERR msg"
//   node cbor_check.mjs canonical   < hex lines   -> the same, re-encoded with RFC 7049 section 3.9's
//                                                  length-first key order
//   node cbor_check.mjs generate                   -> hex lines of cborg's own encodings of a value table
import { encode, decode } from 'cborg'
import { createInterface } from 'node:readline'

const strict = { strict: true, useMaps: true, rejectDuplicateMapKeys: true, allowIndefinite: false }
const hex = (u8) => Buffer.from(u8).toString('hex')

// RFC 7049 section 3.9: shorter encoded key first, then byte-wise.
function keyBytes (entry) {
  const token = Array.isArray(entry[0]) ? entry[0][0] : entry[0]
  return Buffer.from(encode(token.value))
}
function lengthFirst (a, b) {
  const x = keyBytes(a)
  const y = keyBytes(b)
  return x.length !== y.length ? x.length - y.length : Buffer.compare(x, y)
}

async function roundtrip (encodeOptions) {
  const rl = createInterface({ input: process.stdin })
  for await (const line of rl) {
    if (!line) continue
    try {
      console.log(hex(encode(decode(Buffer.from(line, 'hex'), strict), encodeOptions)))
    } catch (e) {
      console.log('ERR ' + e.message)
    }
  }
}

function generate () {
  const deep = []
  let cur = deep
  for (let i = 0; i < 40; i++) { const next = [i]; cur.push(next); cur = next }
  const values = [
    0, 23, 24, 255, 256, 65535, 65536, 4294967295, 4294967296, Number.MAX_SAFE_INTEGER,
    18446744073709551615n, -1, -24, -25, -256, -257, -4294967296, -4294967297,
    -18446744073709551616n, 0.5, -0.5, 1.1, 100000.5, 3.4028234663852886e+38, 1e300,
    5.960464477539063e-8, NaN, Infinity, -Infinity, true, false, null, undefined,
    '', 'a', 'IETF', '\u00fc\u6c34\ud800\udd51', 'x'.repeat(300), new Uint8Array([]),
    new Uint8Array([1, 2, 3, 4]), new Uint8Array(70000).fill(7), [], [1, [2, 3], [4, 5]],
    Array.from({ length: 1000 }, (_, i) => i * 7919),
    { b: 1, a: 2, aa: 3, '': 4, zzz: [0.25, 'y'] },
    new Map([[256, 'big'], ['a', 1], [1, 'one'], [-1, 'neg'], [new Uint8Array([0]), 'bytes']]),
    { nested: { z: { y: { x: new Map([[2, 2], [1, 1]]) } } }, list: deep },
  ]
  for (const v of values) console.log(hex(encode(v)))
}

if (process.argv[2] === 'roundtrip') await roundtrip({})
else if (process.argv[2] === 'canonical') await roundtrip({ mapSorter: lengthFirst })
else if (process.argv[2] === 'generate') generate()
else { console.error('usage: cbor_check.mjs roundtrip|canonical|generate'); process.exit(2) }
