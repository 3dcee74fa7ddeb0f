// firmata-io parsing a recorded Firmata stream, as it does bytes from a serial port.
//   node firmata_parse.js STREAM_FILE  → prints "MB/s N messages M"
'use strict';
const fs = require('fs');
const {EventEmitter} = require('events');
const {Firmata} = require('firmata-io');

const data = fs.readFileSync(process.argv[2]);
const transport = new EventEmitter();
transport.write = (bytes, cb) => cb && cb();
const board = new Firmata(transport, {skipCapabilities: true, reportVersionTimeout: 0});
let messages = 0;
for (let pin = 0; pin < 16; pin++) board.on(`analog-read-${pin}`, () => messages++);
for (let pin = 0; pin < 32; pin++) board.on(`digital-read-${pin}`, () => messages++);
board.on('I2C-reply-72-1', () => messages++);
// Pins read as firmata-io's own pin table needs them: inputs that report.
board.on('ready', () => {});
transport.emit('open');
const start = process.hrtime.bigint();
for (let at = 0; at < data.length; at += 1024) transport.emit('data', data.subarray(at, at + 1024));
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`MB/s ${(data.length / 1e6 / seconds).toFixed(2)} messages ${messages}`);
process.exit(0);
