// node-opcua's client doing what the OPC UA benchmark measures: one Read of
// `count` nodes (ns=1;s=Bulk<i>) `rounds` times, then 100 Write calls of one value.
// Prints {"readMs": per Read, "writeMs": per Write} on stdout.
//
//   node bench_client.js PORT [count] [rounds]
const { OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy } = require("node-opcua");

async function main() {
    const port = process.argv[2];
    const count = parseInt(process.argv[3] || "1000", 10);
    const rounds = parseInt(process.argv[4] || "20", 10);
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0 },
    });
    await client.connect(`opc.tcp://127.0.0.1:${port}`);
    const session = await client.createSession();
    const nodes = [];
    for (let i = 0; i < count; i++) nodes.push({ nodeId: `ns=1;s=Bulk${i}`, attributeId: AttributeIds.Value });
    for (let i = 0; i < 5; i++) await session.read(nodes);  // warm-up, the server too
    let t0 = process.hrtime.bigint();
    for (let r = 0; r < rounds; r++) await session.read(nodes);
    const readMs = Number(process.hrtime.bigint() - t0) / 1e6 / rounds;
    t0 = process.hrtime.bigint();
    for (let i = 0; i < 100; i++) {
        await session.write({
            nodeId: "ns=1;s=Bulk0",
            attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: i } },
        });
    }
    const writeMs = Number(process.hrtime.bigint() - t0) / 1e6 / 100;
    await session.close();
    await client.disconnect();
    process.stdout.write(JSON.stringify({ readMs, writeMs }) + "\n");
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
