// A js-libp2p client of the remote execution protocol that the C++ tests drive over stdin and
// stdout, one JSON object a line: it writes bytes the test made (hex) on one stream and reports
// what came back, so that a test can play a peer that breaks the protocol's rules.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { out, serve } from './json_lines.mjs'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})

async function sendAll (stream, data) {
  const chunk = 64 * 1024
  for (let off = 0; off < data.length; off += chunk) {
    if (!stream.send(data.subarray(off, off + chunk))) await stream.onDrain()
  }
}

const commands = {
  // Opens a stream of proto to addr, writes the hex bytes and reads until the other side ends
  // or resets the stream (or 20 s pass).
  async exchange ({ addr, proto, hex }) {
    const conn = await node.dial(multiaddr(addr))
    const stream = await conn.newStream(proto)
    const parts = []
    let reset = false
    const reading = (async () => {
      try {
        for await (const buf of stream) parts.push(Buffer.from(buf.subarray ? buf.subarray() : buf))
      } catch (err) {
        reset = true
      }
    })()
    try {
      await sendAll(stream, Buffer.from(hex, 'hex'))
    } catch (err) {
      reset = true
    }
    const timeout = new Promise(resolve => setTimeout(resolve, 20000))
    await Promise.race([reading, timeout])
    return { hex: Buffer.concat(parts).toString('hex'), reset }
  }
}

out({ ready: true, peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

serve(commands)
