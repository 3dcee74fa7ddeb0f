// snap7's S7 server on a loopback port, with DB 1, DB 2, merkers, inputs,
// outputs, counters and timers registered and filled with known bytes.
// Prints "ready" once it listens; on the line "dump" prints every area as
// hex on one line ("dump DB1=… DB2=… MK=… PE=… PA=… CT=… TM=…").
// Usage: node snap7_server.js PORT
'use strict';
const snap7 = require('node-snap7');
const readline = require('readline');

const port = Number(process.argv[2]);
const server = new snap7.S7Server();
server.SetParam(server.LocalPort, port);

const db1 = Buffer.alloc(256);
db1.writeFloatBE(12.5, 0);
db1.writeInt16BE(-1234, 4);
db1[6] = 0x81;
const db2 = Buffer.alloc(64);
const mk = Buffer.alloc(64);
mk.writeUInt16BE(0xBEEF, 10);
const pe = Buffer.alloc(16);
pe[1] = 0x05;
const pa = Buffer.alloc(16);
const ct = Buffer.alloc(64);
ct.writeUInt16BE(7, 6);  // counter 3
const tm = Buffer.alloc(64);

server.RegisterArea(server.srvAreaDB, 1, db1);
server.RegisterArea(server.srvAreaDB, 2, db2);
server.RegisterArea(server.srvAreaMK, mk);
server.RegisterArea(server.srvAreaPE, pe);
server.RegisterArea(server.srvAreaPA, pa);
server.RegisterArea(server.srvAreaCT, ct);
server.RegisterArea(server.srvAreaTM, tm);

if (!server.StartTo('127.0.0.1')) {
  console.log('start failed: ' + server.ErrorText(server.LastError()));
  process.exit(1);
}
console.log('ready');

const hex = (b) => Buffer.from(b).toString('hex');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() !== 'dump') return;
  console.log('dump DB1=' + hex(server.GetArea(server.srvAreaDB, 1)) + ' DB2=' + hex(server.GetArea(server.srvAreaDB, 2)) +
              ' MK=' + hex(server.GetArea(server.srvAreaMK)) + ' PE=' + hex(server.GetArea(server.srvAreaPE)) +
              ' PA=' + hex(server.GetArea(server.srvAreaPA)) + ' CT=' + hex(server.GetArea(server.srvAreaCT)) +
              ' TM=' + hex(server.GetArea(server.srvAreaTM)));
}).on('close', () => {
  server.Stop();
  process.exit(0);
});
