// A WebSocket-to-TCP bridge for the OPC UA peer tests: each WebSocket link
// (binary messages, no subprotocol) is joined to one TCP link to the target.
// Prints "PORT <n>" once it listens; ends when stdin closes.
//
//   node ws_bridge.js TARGET_PORT
const net = require("net");
const { WebSocketServer } = require("ws");

const target = parseInt(process.argv[2], 10);
const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
wss.on("listening", () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on("connection", (ws) => {
    const tcp = net.connect(target, "127.0.0.1");
    tcp.on("data", (d) => ws.send(d, { binary: true }));
    ws.on("message", (m) => tcp.write(m));
    tcp.on("close", () => ws.close());
    tcp.on("error", () => ws.close());
    ws.on("close", () => tcp.destroy());
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
