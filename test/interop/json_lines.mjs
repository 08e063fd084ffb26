// What every JSON-lines test peer shares: one request object a line on stdin, each answered on
// stdout with its "id" and "ok"; the line "quit" or the end of stdin ends the process.
import readline from 'node:readline'

export const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

// Answers each request {"cmd": name, "id": n, ...} with commands[name](request).
export function serve (commands) {
  const rl = readline.createInterface({ input: process.stdin })
  rl.on('line', async (line) => {
    if (line === 'quit') process.exit(0)
    let req
    try { req = JSON.parse(line) } catch { return }
    try {
      const res = await commands[req.cmd](req)
      out({ id: req.id, ok: true, ...res })
    } catch (err) {
      out({ id: req.id, ok: false, error: String(err && err.message ? err.message : err) })
    }
  })
  rl.on('close', () => process.exit(0))
}

// Prints {"event": "reserved", "addrs": [...]} once the node has an address through a relay,
// or {"event": "no-reservation"} after 30 s without one.
export function reportReservation (node) {
  const started = Date.now()
  const check = () => {
    const r = node.getMultiaddrs().map(String).filter(a => a.includes('/p2p-circuit'))
    if (r.length > 0) return out({ event: 'reserved', addrs: r })
    if (Date.now() - started > 30000) return out({ event: 'no-reservation' })
    setTimeout(check, 100)
  }
  check()
}
