// Independent check of the node's NaCl boxes with tweetnacl.
// Usage: node box_check.mjs <request.json>
// Request (byte strings in base64): {"open": [{"box", "recipient_sk", "sender_pk"}],
// "seal": {"plaintext", "sender_sk", "recipient_pk"}} with X25519 keys. A box is the 24-byte
// nonce followed by nacl.box's output. Prints {"opened": [<base64> | null], "sealed": <base64>}.
import { readFileSync } from 'node:fs';
import nacl from 'tweetnacl';

const req = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const bytes = (b64) => new Uint8Array(Buffer.from(b64, 'base64'));
const text = (u8) => Buffer.from(u8).toString('base64');

const out = { opened: [] };
for (const o of req.open) {
  const box = bytes(o.box);
  const opened = nacl.box.open(box.subarray(24), box.subarray(0, 24), bytes(o.sender_pk), bytes(o.recipient_sk));
  out.opened.push(opened ? text(opened) : null);
}
if (req.seal) {
  const nonce = nacl.randomBytes(24);
  const sealed = nacl.box(bytes(req.seal.plaintext), nonce, bytes(req.seal.recipient_pk), bytes(req.seal.sender_sk));
  out.sealed = text(Buffer.concat([nonce, sealed]));
}
process.stdout.write(JSON.stringify(out) + '\n');
