// A board running the StandardFirmata firmware on an emulated ATmega328P (avr8js),
// its serial port bridged to a TCP socket on loopback.
//
//   node board.js FIRMWARE.hex
//
// Prints "port N" once it listens (one client at a time), then "pin P V" whenever
// digital pin P (0-19; 14-19 are A0-A5) changes its output level. Commands on
// stdin, one a line:
//   adc CH VOLTS   sets the voltage on analog input CH (0-5)
//   set P 0|1      drives digital pin P from outside (an input)
//   pwm P          prints "pwm P DUTY" (the timer compare value of PWM pin P)
'use strict';

const fs = require('fs');
const net = require('net');
const readline = require('readline');
const avr = require('avr8js');

const FREQ = 16e6;

function loadHex(text, target) {
  for (const line of text.split(/\r?\n/)) {
    if (!line.startsWith(':')) continue;
    const count = parseInt(line.substr(1, 2), 16);
    const addr = parseInt(line.substr(3, 4), 16);
    const type = parseInt(line.substr(7, 2), 16);
    if (type !== 0) continue;
    for (let i = 0; i < count; i++) target[addr + i] = parseInt(line.substr(9 + i * 2, 2), 16);
  }
}

const program = new Uint16Array(0x8000 / 2);
loadHex(fs.readFileSync(process.argv[2], 'utf8'), new Uint8Array(program.buffer));
const cpu = new avr.CPU(program);
new avr.AVRTimer(cpu, avr.timer0Config);
new avr.AVRTimer(cpu, avr.timer1Config);
new avr.AVRTimer(cpu, avr.timer2Config);
const adc = new avr.AVRADC(cpu, avr.adcConfig);
const usart = new avr.AVRUSART(cpu, avr.usart0Config, FREQ);
const ports = [
  {port: new avr.AVRIOPort(cpu, avr.portDConfig), first: 0, bits: 8},
  {port: new avr.AVRIOPort(cpu, avr.portBConfig), first: 8, bits: 6},
  {port: new avr.AVRIOPort(cpu, avr.portCConfig), first: 14, bits: 6},
];

for (const {port, first, bits} of ports) {
  port.addListener((value, old) => {
    for (let b = 0; b < bits; b++) {
      if (((value ^ old) >> b) & 1) console.log(`pin ${first + b} ${(value >> b) & 1}`);
    }
  });
}

// Serial bytes from the client wait here until the USART takes them, one per character time.
let rx = [];
let client = null;
function feed() {
  while (rx.length > 0 && !usart.rxBusy) {
    if (!usart.writeByte(rx[0])) break;
    rx.shift();
  }
}
usart.onRxComplete = feed;
usart.onByteTransmit = (b) => {
  if (client) client.write(Buffer.from([b]));
};

const server = net.createServer((socket) => {
  if (client) {
    socket.destroy();
    return;
  }
  client = socket;
  socket.setNoDelay(true);
  socket.on('data', (data) => {
    rx.push(...data);
    feed();
  });
  const gone = () => {
    if (client === socket) client = null;
  };
  socket.on('close', gone);
  socket.on('error', gone);
});
server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));

const OCR = {6: 0x47, 5: 0x48, 9: 0x88, 10: 0x8a, 11: 0xb3, 3: 0xb4};
readline.createInterface({input: process.stdin}).on('line', (line) => {
  const [cmd, a, b] = line.trim().split(/\s+/);
  if (cmd === 'adc') adc.channelValues[Number(a)] = Number(b);
  if (cmd === 'set') {
    const pin = Number(a);
    const p = ports.find((x) => pin >= x.first && pin < x.first + x.bits);
    if (p) p.port.setPin(pin - p.first, b === '1');
  }
  if (cmd === 'pwm') console.log(`pwm ${a} ${cpu.data[OCR[Number(a)]]}`);
}).on('close', () => process.exit(0));

// Runs the CPU at about its real speed, in slices that leave the event loop free.
let last = process.hrtime.bigint();
function run() {
  const now = process.hrtime.bigint();
  const cycles = Math.min(Number(now - last) / 1e9 * FREQ, FREQ / 20);
  last = now;
  const end = cpu.cycles + cycles;
  while (cpu.cycles < end) {
    avr.avrInstruction(cpu);
    cpu.tick();
  }
  setTimeout(run, 1);
}
run();
