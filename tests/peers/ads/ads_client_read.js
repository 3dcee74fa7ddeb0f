// ads-client against an ADS device: connects as a PLC client (port
// registration, state, device info, upload info, notifications), reads the
// symbol table whole and every elementary symbol raw by its own index group
// and offset, and prints one JSON object on standard output.
//
// Usage: node ads_client_read.js PORT TARGET_NET_ID ADS_PORT [write NAME HEX]
const path = require("path");
const { Client } = require(path.resolve(process.env.KV_NODE_MODULES || path.join(__dirname, "..", "node_modules"), "ads-client"));

const ELEMENTARY = new Set(["BOOL", "BYTE", "SINT", "USINT", "INT", "UINT", "WORD", "DINT", "UDINT", "DWORD",
                            "LINT", "ULINT", "REAL", "LREAL"]);

async function main() {
  const [port, netId, adsPort, action, name, hex] = process.argv.slice(2);
  const client = new Client({
    targetAmsNetId: netId,
    targetAdsPort: Number(adsPort),
    routerAddress: "127.0.0.1",
    routerTcpPort: Number(port),
    autoReconnect: false,
    hideConsoleWarnings: true,
  });
  await client.connect();
  const symbols = await client.getSymbols();
  const info = await client.readDeviceInfo();
  const out = { device: info.deviceName, symbols: [], values: {} };
  for (const s of Object.values(symbols)) {
    out.symbols.push({ name: s.name, type: s.type, group: s.indexGroup, offset: s.indexOffset, size: s.size,
                       comment: s.comment });
    if (!ELEMENTARY.has(s.type)) continue;
    if (action === "write" && s.name === name) await client.writeRaw(s.indexGroup, s.indexOffset, Buffer.from(hex, "hex"));
    const value = await client.readRaw(s.indexGroup, s.indexOffset, s.size);
    out.values[s.name] = value.toString("hex");
  }
  await client.disconnect();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((err) => {
  process.stderr.write(`ads-client failed: ${err.message}\n${err.stack}\n`);
  process.exit(1);
});
