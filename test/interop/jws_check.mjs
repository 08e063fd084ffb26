// Independent check of the node's JWS tokens with the jose library (RFC 7797, b64: false).
// Usage: node jws_check.mjs <request.json>
// The request lists tokens to verify ({token, payload, x, compact}, byte strings in base64url)
// and one payload to sign ({x, d, kid, payload}). Prints one JSON object:
// {"verify": [{"ok": true, "header": {...}} | {"ok": false, "error": "..."}], "signed": "<token>"}
import { readFileSync } from 'node:fs';
import { FlattenedSign, flattenedVerify, importJWK } from 'jose';

const req = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const bytes = (b64url) => new Uint8Array(Buffer.from(b64url, 'base64url'));

async function verifyOne({ token, payload, x, compact }) {
  const key = await importJWK({ kty: 'OKP', crv: 'Ed25519', x }, 'EdDSA');
  const [protectedPart, middle, signature] = token.split('.');
  // A compact token carries its payload encoded but signs it raw: hand jose the raw bytes.
  const raw = compact ? bytes(middle) : bytes(payload);
  try {
    const res = await flattenedVerify({ protected: protectedPart, payload: raw, signature }, key, {
      algorithms: ['EdDSA'],
    });
    return { ok: true, header: res.protectedHeader, payload: Buffer.from(res.payload).toString('base64url') };
  } catch (e) {
    return { ok: false, error: String(e.code || e.message) };
  }
}

const out = { verify: [] };
for (const v of req.verify) out.verify.push(await verifyOne(v));
if (req.sign) {
  const { x, d, kid, payload } = req.sign;
  const key = await importJWK({ kty: 'OKP', crv: 'Ed25519', x, d }, 'EdDSA');
  const jws = await new FlattenedSign(bytes(payload))
    .setProtectedHeader({ alg: 'EdDSA', kid, b64: false, crit: ['b64'] })
    .sign(key);
  out.signed = `${jws.protected}..${jws.signature}`;
}
process.stdout.write(JSON.stringify(out) + '\n');
