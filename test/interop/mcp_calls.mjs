// Calls tools of `velk mcp` with the official MCP SDK client over stdio, one after another, and
// prints one JSON summary: {transportErrors, results: [{name, isError, text}]}.
// Usage: node mcp_calls.mjs <velk binary> <data folder> <calls.json> [token file]
// calls.json is a list of {name, arguments}; with a token file the server acts with that token.
import { readFileSync } from 'node:fs'
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js'

const [velk, dataDir, callsFile, tokenFile] = process.argv.slice(2)
const env = { ...process.env, VELMORA_DATA_DIR: dataDir }
if (tokenFile) env.VELK_MCP_TOKEN_FILE = tokenFile
const transportErrors = []
const transport = new StdioClientTransport({ command: velk, args: ['mcp'], env, stderr: 'pipe' })
transport.onerror = (e) => transportErrors.push(String(e))
const client = new Client({ name: 'velk-test', version: '1.0.0' })
client.onerror = (e) => transportErrors.push(String(e))
await client.connect(transport)

const results = []
for (const call of JSON.parse(readFileSync(callsFile, 'utf8'))) {
  const r = await client.callTool({ name: call.name, arguments: call.arguments ?? {} })
  results.push({ name: call.name, isError: r.isError, text: r.content[0].text })
}
await client.close()
console.log(JSON.stringify({ transportErrors, results }))
