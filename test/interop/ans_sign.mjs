// Independent signer of name records with @noble/curves: builds the record's eleven-line
// signing input itself and signs it with a fresh Ed25519 key.
// Usage: node ans_sign.mjs <request.json>; the request holds the record's fields (without
// owner_id and signature). Prints the record with owner_id (a did:key DID) and signature.
import { readFileSync } from 'node:fs';
import { ed25519 } from '@noble/curves/ed25519.js';
import { base58btc } from 'multiformats/bases/base58';

const rec = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const secret = ed25519.utils.randomSecretKey();
const pub = ed25519.getPublicKey(secret);
rec.owner_id = 'did:key:' + base58btc.encode(new Uint8Array([0xed, 0x01, ...pub]));
const skills = [...(rec.skills || [])].sort();
const skillsText = '[' + skills.map((s) => '"' + s + '"').join(',') + ']';
const input = [rec.name, rec.peer_id, rec.namespace || '', skillsText, rec.description || '',
  rec.version || '', String(rec.ttl || 0), rec.registered_at, rec.expires_at, rec.owner_id,
  String(rec.seq)].join('\n');
const sig = ed25519.sign(new TextEncoder().encode(input), secret);
rec.signature = Buffer.from(sig).toString('base64url');
process.stdout.write(JSON.stringify(rec));
