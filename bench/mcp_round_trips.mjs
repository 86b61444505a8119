// Round trips of the real MCP client (the TypeScript SDK's Client over StdioClientTransport, from
// e2e/node_modules) to `quillbrook-agent mcp`: find_traces against tools/list, which reads no store
// and so is the floor of the transport (JSON-RPC over pipes, the client's own validation). Run by
// bench_mcp_tools over its store of 2,000 traces.
//
// Usage: node bench/mcp_round_trips.mjs AGENT_BINARY STORE_DIR

import { performance } from 'node:perf_hooks';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const e2e = join(dirname(fileURLToPath(import.meta.url)), '..', 'e2e', 'package.json');
const require = createRequire(e2e);
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const [binary, dir] = process.argv.slice(2);
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: binary, args: ['mcp', '--dir', dir] }));

async function median(runs, call) {
  await call();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const begin = performance.now();
    await call();
    times.push(performance.now() - begin);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const floor = await median(200, () => client.listTools());
const found = await median(200, async () => {
  const result = await client.callTool({ name: 'find_traces', arguments: {} });
  if (result.isError) throw new Error(result.content[0].text);
});
console.log(`  real client: find_traces ${found.toFixed(3)} ms  baseline (tools/list) ${floor.toFixed(3)} ms  ` +
  `ratio ${(found / floor).toFixed(2)}`);
await client.close();
