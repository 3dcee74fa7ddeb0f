// Well-behaved clients of the soak, each a third-party client library from the
// npm peers: node-snap7 (S7), st-ethernet-ip (CLX), MQTT.js (MQTT), firmata-io
// (Firmata) and the MCP SDK's client (MCP).
//
//   node clients.js MODE PORT CLIENTS RATE SECONDS PEERS_DIR
//
// Prints "ready" once every client is connected, then once a second a JSON line
// {"n": requests, "e": errors, "msg": "first error", "h": {"bucket": count}},
// a latency of u microseconds counted in bucket round(50 * log10(u)).
'use strict';
const net = require('net');
const path = require('path');
const { createRequire } = require('module');

const [mode, portText, clientsText, rateText, secondsText, peersDir] = process.argv.slice(2);
const PORT = Number(portText);
const CLIENTS = Number(clientsText);
const RATE = Number(rateText);
const END = Date.now() + Number(secondsText) * 1000;
const TIMEOUT_MS = 5000;
const peerRequire = createRequire(path.join(path.resolve(peersDir), 'package.json'));

let n = 0, e = 0, msg = '', h = {};
function ok(t0) {
  const us = Number(process.hrtime.bigint() - t0) / 1000;
  const b = Math.round(50 * Math.log10(Math.max(us, 1)));
  n++;
  h[b] = (h[b] || 0) + 1;
}
function error(what) {
  e++;
  if (!msg) msg = String(what && what.message ? what.message : what).slice(0, 300);
}
function report() {
  process.stdout.write(JSON.stringify({ n, e, msg, h }) + '\n');
  n = 0; e = 0; msg = ''; h = {};
}
// MQTT.js and st-ethernet-ip leave Nagle's algorithm on, which holds a small
// request back until the server's delayed acknowledgement (40 ms) of the last
// one: that would time the client's socket, not the server. Every socket
// turns it off, as the server's side does.
const plainConnect = net.Socket.prototype.connect;
net.Socket.prototype.connect = function (...args) {
  if (typeof args[0] === 'object' && args[0] && args[0].port === 44818 && mode === 'clx') {
    // st-ethernet-ip always dials 44818; its links go to the soak's port, so
    // the soak never meets another program on that port.
    args[0] = { ...args[0], port: PORT };
  } else if (args[0] === 44818 && mode === 'clx') {
    args[0] = PORT;
  }
  this.setNoDelay(true);
  return plainConnect.apply(this, args);
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function withTimeout(promise, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${TIMEOUT_MS} ms`)), TIMEOUT_MS);
  })]).finally(() => clearTimeout(timer));
}
const running = () => Date.now() < END;

// Runs one client: open() gives a link, request(link) one request, close(link) ends it.
async function loop({ open, request, close }, connected) {
  let link = null;
  try { link = await withTimeout(open(), 'connect'); } catch (err) { error(`connect: ${err.message || err}`); }
  connected();
  const interval = 1000 / RATE;
  let next = Date.now();
  while (running()) {
    if (!link) {
      await sleep(200);
      try { link = await withTimeout(open(), 'reconnect'); } catch (err) { error(`reconnect: ${err.message || err}`); }
      continue;
    }
    const t0 = process.hrtime.bigint();
    try {
      await withTimeout(request(link), 'request');
      ok(t0);
    } catch (err) {
      error(err);
      try { close(link); } catch (_) { /* already gone */ }
      link = null;
      continue;
    }
    next += interval;
    const now = Date.now();
    if (next < now) next = now;
    await sleep(next - now);
  }
  if (link) try { await close(link); } catch (_) { /* ending anyway */ }
}

function s7() {
  const snap7 = peerRequire('node-snap7');
  const call = (c, fn, ...args) => new Promise((resolve, reject) =>
    fn.call(c, ...args, (err, data) => (err ? reject(new Error(c.ErrorText(err))) : resolve(data))));
  return {
    async open() {
      const c = new snap7.S7Client();
      c.SetParam(c.RemotePort, PORT);
      await call(c, c.ConnectTo, '127.0.0.1', 0, 1);
      return c;
    },
    async request(c) {
      const data = await call(c, c.DBRead, 1, 0, 20);
      if (data.length !== 20) throw new Error(`DBRead gave ${data.length} bytes`);
    },
    close(c) { c.Disconnect(); },
  };
}

function clx() {
  const { Controller, Tag } = peerRequire('st-ethernet-ip');
  return {
    async open() {
      const plc = new Controller(true);
      plc.on('error', (err) => error(`controller: ${err.message || err}`));
      await plc.connect('127.0.0.1', 0, false);
      plc.soakTag = new Tag('Count');
      return plc;
    },
    async request(plc) {
      await plc.readTag(plc.soakTag);
      if (typeof plc.soakTag.value !== 'number') throw new Error(`Count read ${plc.soakTag.value}`);
    },
    close(plc) { return plc.disconnect(); },
  };
}

function mqttClients() {
  const mqtt = peerRequire('mqtt');
  let id = 0;
  return {
    async open() {
      const me = id++;
      const client = mqtt.connect(`mqtt://127.0.0.1:${PORT}`, {
        clientId: `soak-${me}-${process.pid}`, reconnectPeriod: 0, connectTimeout: TIMEOUT_MS, protocolVersion: 5,
      });
      client.soakTopic = `soak/echo/${me}`;
      client.soakSeq = 0;
      client.soakWaiting = null;
      client.on('message', (topic, payload) => {
        if (topic === client.soakTopic && client.soakWaiting && payload.toString() === String(client.soakSeq)) {
          client.soakWaiting();
          client.soakWaiting = null;
        }
      });
      client.on('error', (err) => error(`mqtt: ${err.message}`));
      await new Promise((resolve, reject) => {
        client.once('connect', resolve);
        client.once('error', reject);
      });
      client.on('close', () => { if (running() && !client.soakClosing) error('mqtt: the broker closed the link'); });
      await client.subscribeAsync([client.soakTopic, 'soak/push'], { qos: 1 });
      return client;
    },
    async request(client) {
      if (!client.connected) throw new Error('mqtt: not connected');
      client.soakSeq++;
      const echoed = new Promise((resolve) => { client.soakWaiting = resolve; });
      await client.publishAsync(client.soakTopic, String(client.soakSeq), { qos: 1 });
      await echoed;
    },
    close(client) { client.soakClosing = true; return client.endAsync(true); },
  };
}

function firmata() {
  const { Firmata } = peerRequire('firmata-io');
  return {
    async open() {
      const socket = net.connect(PORT, '127.0.0.1');
      socket.setNoDelay(true);
      const board = new Firmata(socket);
      board.soakSocket = socket;
      await new Promise((resolve, reject) => {
        board.once('ready', resolve);
        socket.once('error', reject);
      });
      socket.on('close', () => { if (running() && !board.soakClosing) error('firmata: the board closed the link'); });
      board.analogRead(0, () => {});
      return board;
    },
    request(board) {
      return new Promise((resolve) => board.queryFirmware(resolve));
    },
    close(board) { board.soakClosing = true; board.soakSocket.destroy(); },
  };
}

function mcp() {
  const { Client } = peerRequire('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = peerRequire('@modelcontextprotocol/sdk/client/streamableHttp.js');
  return {
    async open() {
      const client = new Client({ name: 'korvidane-soak', version: '1.0.0' });
      await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${PORT}/mcp`)));
      return client;
    },
    async request(client) {
      const r = await client.callTool({ name: 'read_variable', arguments: { name: 'hr0' } });
      const read = JSON.parse(r.content[0].text);
      if (r.isError || !read.ok) throw new Error(`read_variable: ${r.content[0].text}`);
    },
    close(client) { return client.close(); },
  };
}

async function main() {
  const kinds = { s7, clx, mqtt: mqttClients, firmata, mcp };
  if (!kinds[mode]) throw new Error(`unknown mode ${mode}`);
  const kind = kinds[mode]();
  let waiting = CLIENTS;
  let allConnected;
  const connectedAll = new Promise((r) => { allConnected = r; });
  const done = [];
  for (let i = 0; i < CLIENTS; i++) done.push(loop(kind, () => { if (--waiting === 0) allConnected(); }));
  await connectedAll;
  process.stdout.write('ready\n');
  const ticker = setInterval(report, 1000);
  await Promise.all(done);
  clearInterval(ticker);
  report();
  process.exit(0);
}

process.on('unhandledRejection', (err) => error(`unhandled: ${err && err.message ? err.message : err}`));
main().catch((err) => {
  console.error(err);
  process.exit(1);
});
