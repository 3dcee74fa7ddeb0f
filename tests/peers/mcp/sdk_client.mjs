// An agent built on the official MCP SDK: Client over StreamableHTTPClientTransport.
// usage: node sdk_client.mjs URL READ_NAME READ_EXPECTED WRITE_NAME WRITE_VALUE
// Lists the tools, reads READ_NAME until it shows READ_EXPECTED (bounded), writes
// WRITE_VALUE to WRITE_NAME, tries a value the variable cannot hold, and prints
// one JSON line with what it saw. Exits 1 on any failure.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, readName, readExpected, writeName, writeValue] = process.argv.slice(2);
const client = new Client({ name: "korvidane-peer-test", version: "1.0.0" });
const timer = setTimeout(() => {
  console.error("timed out");
  process.exit(1);
}, 20_000);

try {
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  const server = client.getServerVersion();
  const tools = (await client.listTools()).tools.map((t) => t.name);
  let read;
  for (let i = 0; i < 100; i++) {
    const r = await client.callTool({ name: "read_variable", arguments: { name: readName } });
    read = JSON.parse(r.content[0].text);
    if (read.ok && String(read.value) === readExpected) break;
    await new Promise((f) => setTimeout(f, 100));
  }
  const written = await client.callTool({ name: "write_variable", arguments: { name: writeName, value: Number(writeValue) } });
  const refused = await client.callTool({ name: "write_variable", arguments: { name: writeName, value: "not a number" } });
  const listed = await client.callTool({ name: "list_variables", arguments: {} });
  console.log(
    JSON.stringify({
      server,
      tools,
      read,
      written: JSON.parse(written.content[0].text),
      refused: { isError: refused.isError, text: refused.content[0].text },
      listed: JSON.parse(listed.content[0].text),
    }),
  );
  await client.close();
  clearTimeout(timer);
} catch (e) {
  console.error(String(e?.stack ?? e));
  process.exit(1);
}
