// Computes content-block CIDs with the npm multiformats package, independently of our own code:
// for each hex line on stdin, the CIDv1 (dag-cbor, sha2-256) of those bytes in base32 text.
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'
import { createInterface } from 'node:readline'

const DAG_CBOR = 0x71
const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line) continue
  const digest = await sha256.digest(Buffer.from(line, 'hex'))
  console.log(CID.createV1(DAG_CBOR, digest).toString())
}
