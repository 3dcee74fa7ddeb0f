// node-opcua's client doing what the OPC UA benchmark measures: one Read of
// `count` nodes (ns=1;s=Bulk<i>) `rounds` times, then 100 Write calls of one value.
// The Read asks for the values without time stamps (readVariableValue), as the
// Korvidane client does: the same request, and the same response to decode.
// Prints {"readMs": per Read, "writeMs": per Write, "connectMs": per connect,
// "readCpuMs", "writeCpuMs": this process's CPU time per Read and per Write,
// "serverCpuMs": the server's CPU time per Read (0 without --server-pid)} on stdout.
//
//   node bench_client.js PORT [count] [rounds] [policy] [mode] [connects]
//                        [--period MS] [--server-pid PID]
//
// policy and mode name a security policy and message security mode (default
// None); `connects` times that many connects (channel, session and its
// activation, closed again) before the reads. --period waits MS ms after each
// Read before the next, as a polling session does between its cycles (default
// 0, back to back); a Read's time runs from its request to its values. --server-pid names the server's process, whose CPU
// time over the timed Reads is read from /proc.
const { OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy } = require("node-opcua");

const fs = require("fs");

// Options by name, then the positional arguments.
function parseArgs(argv) {
    const named = {};
    const positional = [];
    for (let i = 0; i < argv.length; i++) {
        if (argv[i].startsWith("--")) named[argv[i].slice(2)] = argv[++i];
        else positional.push(argv[i]);
    }
    return { named, positional };
}

// User and system CPU time of a process so far, in ms.
function processCpuMs(pid) {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim().split(/\s+/);
    // utime and stime, fields 14 and 15 of the whole line, in clock ticks (100 a second on Linux).
    return (parseInt(fields[11], 10) + parseInt(fields[12], 10)) * 10;
}

async function main() {
    const { named, positional } = parseArgs(process.argv.slice(2));
    const port = positional[0];
    const count = parseInt(positional[1] || "1000", 10);
    const rounds = parseInt(positional[2] || "20", 10);
    const policy = positional[3] || "None";
    const mode = positional[4] || "None";
    const connects = parseInt(positional[5] || "0", 10);
    const periodMs = parseFloat(named.period || "0");
    const serverPid = named["server-pid"] ? parseInt(named["server-pid"], 10) : 0;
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
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    // Warm-up, the server too: five Reads, and more at the period until a second has passed.
    const warm = process.hrtime.bigint();
    for (let i = 0; i < 5 || process.hrtime.bigint() - warm < 1000000000n; i++) {
        await session.readVariableValue(nodes);
        if (periodMs > 0) await sleep(periodMs);
    }
    let readNs = 0n;
    let cpu0 = process.cpuUsage();
    const server0 = serverPid ? processCpuMs(serverPid) : 0;
    for (let r = 0; r < rounds; r++) {
        const start = process.hrtime.bigint();
        const values = await session.readVariableValue(nodes);
        const end = process.hrtime.bigint();
        readNs += end - start;
        if (values.length !== count || !values[count - 1].statusCode.isGood()) throw new Error("read failed");
        if (periodMs > 0 && r + 1 < rounds) await sleep(periodMs);
    }
    const readMs = Number(readNs) / 1e6 / rounds;
    const readCpuMs = cpuMs(cpu0) / rounds;
    const serverCpuMs = serverPid ? (processCpuMs(serverPid) - server0) / rounds : 0;
    for (let i = 0; i < 5; i++) await write(i);  // warm-up
    let t0 = process.hrtime.bigint();
    cpu0 = process.cpuUsage();
    for (let i = 0; i < 100; i++) await write(i);
    const writeMs = Number(process.hrtime.bigint() - t0) / 1e6 / 100;
    const writeCpuMs = cpuMs(cpu0) / 100;
    await session.close();
    await client.disconnect();
    process.stdout.write(JSON.stringify({ readMs, writeMs, connectMs, readCpuMs, writeCpuMs, serverCpuMs }) + "\n");
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
