// ads-client reading a list of blocks, one readRaw each, one after the other,
// for a number of cycles; prints {"seconds": …, "reads": …} on standard output.
// usage: node ads_client_bench.js PORT TARGET_NET_ID ADS_PORT BLOCKS_JSON CYCLES
const fs = require("fs");
const path = require("path");
const { Client } = require(path.resolve(process.env.KV_NODE_MODULES || path.join(__dirname, "..", "node_modules"), "ads-client"));

async function main() {
  const [port, netId, adsPort, blocksFile, cycles] = process.argv.slice(2);
  const blocks = JSON.parse(fs.readFileSync(blocksFile, "utf8"));
  const client = new Client({
    targetAmsNetId: netId,
    targetAdsPort: Number(adsPort),
    routerAddress: "127.0.0.1",
    routerTcpPort: Number(port),
    autoReconnect: false,
    rawClient: true,
    hideConsoleWarnings: true,
  });
  await client.connect();
  for (const b of blocks) await client.readRaw(b.group, b.offset, b.length);  // warm up
  const t0 = process.hrtime.bigint();
  let reads = 0;
  for (let c = 0; c < Number(cycles); c++) {
    for (const b of blocks) {
      await client.readRaw(b.group, b.offset, b.length);
      reads++;
    }
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  await client.disconnect();
  process.stdout.write(JSON.stringify({ seconds, reads }) + "\n");
}

main().catch((err) => {
  process.stderr.write(`ads-client failed: ${err.message}\n`);
  process.exit(1);
});
