// node-opcua's client doing what the OPC UA benchmark measures: one Read of
// `count` nodes (ns=1;s=Bulk<i>) `rounds` times, then 100 Write calls of one value.
// The Read asks for the values without time stamps (readVariableValue), as the
// Korvidane client does: the same request, and the same response to decode.
// Prints {"readMs": per Read, "writeMs": per Write, "connectMs": per connect,
// "readCpuMs", "writeCpuMs": this process's CPU time per Read and per Write} on stdout.
//
//   node bench_client.js PORT [count] [rounds] [policy] [mode] [connects]
//
// policy and mode name a security policy and message security mode (default
// None); `connects` times that many connects (channel, session and its
// activation, closed again) before the reads.
const { OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy } = require("node-opcua");

async function main() {
    const port = process.argv[2];
    const count = parseInt(process.argv[3] || "1000", 10);
    const rounds = parseInt(process.argv[4] || "20", 10);
    const policy = process.argv[5] || "None";
    const mode = process.argv[6] || "None";
    const connects = parseInt(process.argv[7] || "0", 10);
    const options = {
        endpointMustExist: false,
        securityMode: MessageSecurityMode[mode],
        securityPolicy: SecurityPolicy[policy],
        connectionStrategy: { maxRetry: 0 },
    };
    const url = `opc.tcp://127.0.0.1:${port}`;
    let connectMs = 0;
    if (connects > 0) {
        const once = async () => {
            const c = OPCUAClient.create(options);
            await c.connect(url);
            const s = await c.createSession();
            await s.close();
            await c.disconnect();
        };
        await once();  // warm-up: the client's own certificate is made once
        const t0 = process.hrtime.bigint();
        for (let i = 0; i < connects; i++) await once();
        connectMs = Number(process.hrtime.bigint() - t0) / 1e6 / connects;
    }
    const client = OPCUAClient.create(options);
    await client.connect(url);
    const session = await client.createSession();
    const nodes = [];
    for (let i = 0; i < count; i++) nodes.push({ nodeId: `ns=1;s=Bulk${i}`, attributeId: AttributeIds.Value });
    const cpuMs = (since) => {
        const u = process.cpuUsage(since);
        return (u.user + u.system) / 1000;
    };
    const write = (i) =>
        session.write({
            nodeId: "ns=1;s=Bulk0",
            attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: i } },
        });
    for (let i = 0; i < 5; i++) await session.readVariableValue(nodes);  // warm-up, the server too
    let t0 = process.hrtime.bigint();
    let cpu0 = process.cpuUsage();
    for (let r = 0; r < rounds; r++) {
        const values = await session.readVariableValue(nodes);
        if (values.length !== count || !values[count - 1].statusCode.isGood()) throw new Error("read failed");
    }
    const readMs = Number(process.hrtime.bigint() - t0) / 1e6 / rounds;
    const readCpuMs = cpuMs(cpu0) / rounds;
    for (let i = 0; i < 5; i++) await write(i);  // warm-up
    t0 = process.hrtime.bigint();
    cpu0 = process.cpuUsage();
    for (let i = 0; i < 100; i++) await write(i);
    const writeMs = Number(process.hrtime.bigint() - t0) / 1e6 / 100;
    const writeCpuMs = cpuMs(cpu0) / 100;
    await session.close();
    await client.disconnect();
    process.stdout.write(JSON.stringify({ readMs, writeMs, connectMs, readCpuMs, writeCpuMs }) + "\n");
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
