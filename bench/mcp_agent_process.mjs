// One agent of mcp_audit_cpu_bench.mjs, in a process of its own: starts its MCP server through the official SDK
// client (the command and its arguments after `--`), warms it up, prints "ready <server pid>", then on a line
// "go <seconds>" sends `query` calls back to back for that long and prints "done <calls>"; the server is closed
// once standard input ends, so that its processor time can be read after the calls.
//   node bench/mcp_agent_process.mjs <connection> <sql> -- <command> [args…]
import { createInterface } from 'node:readline';
import { connectStdio } from '../tests/mcp/mcp_process.mjs';

const [connection, sql, separator, command, ...args] = process.argv.slice(2);
if (separator !== '--' || !command) {
  console.error('usage: node bench/mcp_agent_process.mjs <connection> <sql> -- <command> [args…]');
  process.exit(2);
}
const { client, transport } = await connectStdio(command, args, { name: `agent${process.pid}` });
const query = async () => {
  const result = await client.callTool({ name: 'query', arguments: { connection, sql } });
  if (result.isError) throw new Error(result.content?.[0]?.text ?? 'the call failed');
};
for (let index = 0; index < 50; ++index) await query();
process.stdout.write(`ready ${transport.pid}\n`);
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [word, value] = line.split(' ');
  if (word !== 'go') continue;
  const deadline = process.hrtime.bigint() + BigInt(Math.round(Number(value) * 1e9));
  let calls = 0;
  while (process.hrtime.bigint() < deadline) {
    await query();
    ++calls;
  }
  process.stdout.write(`done ${calls}\n`);
}
await client.close();
