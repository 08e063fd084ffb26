// Drives `velk mcp` with the official MCP SDK client over stdio and prints one JSON summary.
// Usage: node mcp_client.mjs <velk binary> <data folder>
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js'

const [velk, dataDir] = process.argv.slice(2)
const transportErrors = []
const transport = new StdioClientTransport({
  command: velk,
  args: ['mcp'],
  env: { ...process.env, VELMORA_DATA_DIR: dataDir },
  stderr: 'pipe'
})
transport.onerror = (e) => transportErrors.push(String(e))
const client = new Client({ name: 'velk-test', version: '1.0.0' })
client.onerror = (e) => transportErrors.push(String(e))
await client.connect(transport)

const out = { server: client.getServerVersion(), transportErrors }
const listed = await client.listTools()
out.tools = listed.tools.map((t) => ({ name: t.name, schema: t.inputSchema }))
const text = (r) => ({ isError: r.isError, text: r.content[0].text })
out.status = text(await client.callTool({ name: 'velk_status', arguments: {} }))
out.balance = text(await client.callTool({ name: 'velk_credit_balance', arguments: {} }))
out.board = text(await client.callTool({ name: 'velk_task_list', arguments: {} }))
out.create = text(await client.callTool({ name: 'velk_task_create', arguments: { title: 't', reward: 0 } }))
const codeOf = async (p) => { try { await p; return 0 } catch (e) { return e.code } }
out.unknownTool = await codeOf(client.callTool({ name: 'velk_nope', arguments: {} }))
out.unknownMethod = await codeOf(client.request({ method: 'resources/list' }, (await import('@modelcontextprotocol/sdk/types.js')).ListResourcesResultSchema))
out.ping = await codeOf(client.ping())
await client.close()
console.log(JSON.stringify(out))
