// firmata-io as a host program would use it, against a board on a TCP port.
//
//   node client.js PORT
//
// Prints "ready NAME" once the start-up is done, "pins N analog CH:PIN ..." from
// the board's pin table, then "digital P V" and "analog CH V" as reports come.
// The line "write" on stdin drives pin 8 high, PWM pin 5 to 100 and I2C register 1
// of device 0x48 to 42, then prints "written". The end of stdin ends the program.
'use strict';

const net = require('net');
const readline = require('readline');
const {Firmata} = require('firmata-io');

const socket = net.connect(Number(process.argv[2]), '127.0.0.1');
const board = new Firmata(socket);

board.on('error', (e) => console.log(`error ${e.message}`));
board.on('ready', () => {
  console.log(`ready ${board.firmware.name}`);
  const analog = board.analogPins.map((pin, ch) => `${ch}:${pin}`).join(' ');
  console.log(`pins ${board.pins.length} analog ${analog}`);
  board.pinMode(9, board.MODES.INPUT);
  board.digitalRead(9, (v) => console.log(`digital 9 ${v}`));
  if (board.analogPins[2] !== undefined) board.analogRead(2, (v) => console.log(`analog 2 ${v}`));
  board.pinMode(8, board.MODES.OUTPUT);
  board.pinMode(5, board.MODES.PWM);
  board.i2cConfig();
});

readline.createInterface({input: process.stdin}).on('line', (line) => {
  if (line.trim() !== 'write') return;
  board.digitalWrite(8, 1);
  board.analogWrite(5, 100);
  board.i2cWrite(0x48, 1, [42]);
  // firmata-io writes straight to the socket; the board has them once this drains.
  socket.write(Buffer.alloc(0), () => console.log('written'));
}).on('close', () => {
  socket.end();
  setTimeout(() => process.exit(0), 100);
});
