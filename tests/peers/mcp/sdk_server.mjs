// The MCP SDK's own Streamable HTTP server with JSON answers, serving one tool
// equivalent to Korvidane's read_variable: the bench's reference peer.
// Stateless, as the SDK's stateless example does it: a server and transport per
// request. usage: node sdk_server.mjs PORT   (prints "LISTENING <port>")
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const latest = { hr5: { error: "", name: "hr5", ok: true, value: 1234 } };

function buildServer() {
  const server = new McpServer({ name: "sdk-reference", version: "1.0.0" });
  server.registerTool(
    "read_variable",
    { description: "Read the current value of one variable by name.", inputSchema: { name: z.string() } },
    async ({ name }) => {
      const entry = latest[name] ?? { error: "no value polled yet", name, ok: false, value: null };
      return { content: [{ type: "text", text: JSON.stringify(entry) }], isError: false };
    },
  );
  return server;
}

const httpServer = http.createServer((req, res) => {
  if (req.method !== "POST" || !req.url.startsWith("/mcp")) {
    res.writeHead(404).end("not found");
    return;
  }
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    } catch {
      res.writeHead(400).end("bad json");
      return;
    }
    const server = buildServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
});
httpServer.keepAliveTimeout = 60_000;
httpServer.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  console.log(`LISTENING ${httpServer.address().port}`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
