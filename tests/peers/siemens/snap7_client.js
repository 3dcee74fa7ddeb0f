// snap7's S7 client against a controller on a loopback port: writes and
// reads back every area in each word length, element counts and bit
// addresses as snap7 sends them, several variables in one request and a
// system-state-list read. Prints one line per check and "done" at the end;
// exits 1 on the first failure.
// Usage: node snap7_client.js PORT
'use strict';
const snap7 = require('node-snap7');

const port = Number(process.argv[2]);
const c = new snap7.S7Client();
c.SetParam(c.RemotePort, port);

function fail(what) {
  console.log('FAIL ' + what + ': ' + c.ErrorText(c.LastError()));
  process.exit(1);
}
function same(what, got, want) {
  if (!got) fail(what);
  if (Buffer.compare(Buffer.from(got), Buffer.from(want)) !== 0) {
    console.log('FAIL ' + what + ': got ' + Buffer.from(got).toString('hex') + ', want ' + Buffer.from(want).toString('hex'));
    process.exit(1);
  }
  console.log('ok ' + what);
}

if (!c.ConnectTo('127.0.0.1', 0, 1)) fail('connect');
console.log('pdu ' + c.PDULength());

// Bytes of a DB, and the DB shortcuts.
if (!c.WriteArea(c.S7AreaDB, 1, 0, 4, c.S7WLByte, Buffer.from([1, 2, 3, 4]))) fail('write DB1 bytes');
same('DB1 bytes', c.ReadArea(c.S7AreaDB, 1, 0, 4, c.S7WLByte), [1, 2, 3, 4]);
if (!c.DBWrite(2, 10, 3, Buffer.from([0xA, 0xB, 0xC]))) fail('DBWrite');
same('DBRead', c.DBRead(2, 10, 3), [0xA, 0xB, 0xC]);

// Words and double words count elements of 2 and 4 bytes.
if (!c.WriteArea(c.S7AreaMK, 0, 10, 2, c.S7WLWord, Buffer.from([0x12, 0x34, 0x56, 0x78]))) fail('write MW10');
same('MW10 words', c.ReadArea(c.S7AreaMK, 0, 10, 2, c.S7WLWord), [0x12, 0x34, 0x56, 0x78]);
same('MB12 byte', c.ReadArea(c.S7AreaMK, 0, 12, 1, c.S7WLByte), [0x56]);
if (!c.WriteArea(c.S7AreaPA, 0, 4, 1, c.S7WLDWord, Buffer.from([0xDE, 0xAD, 0xBE, 0xEF]))) fail('write QD4');
same('QD4', c.ReadArea(c.S7AreaPA, 0, 4, 1, c.S7WLDWord), [0xDE, 0xAD, 0xBE, 0xEF]);
const real = Buffer.alloc(4);
real.writeFloatBE(3.5, 0);
if (!c.WriteArea(c.S7AreaDB, 1, 8, 1, c.S7WLReal, real)) fail('write real');
same('DB1 real', c.ReadArea(c.S7AreaDB, 1, 8, 1, c.S7WLReal), real);
if (!c.WriteArea(c.S7AreaPE, 0, 2, 2, c.S7WLByte, Buffer.from([0x55, 0xAA]))) fail('write inputs');
same('inputs', c.EBRead(2, 2), [0x55, 0xAA]);

// A bit is addressed as byte * 8 + bit and changes nothing else.
if (!c.WriteArea(c.S7AreaMK, 0, 30 * 8 + 5, 1, c.S7WLBit, Buffer.from([1]))) fail('write M30.5');
same('M30.5', c.ReadArea(c.S7AreaMK, 0, 30 * 8 + 5, 1, c.S7WLBit), [1]);
same('MB30', c.MBRead(30, 1), [0x20]);

// Counters and timers are numbered elements of 2 bytes.
if (!c.CTWrite(3, 2, Buffer.from([0, 3, 0, 4]))) fail('write C3..C4');
same('C4', c.CTRead(4, 1), [0, 4]);
same('C3..C4', c.CTRead(3, 2), [0, 3, 0, 4]);
if (!c.TMWrite(1, 1, Buffer.from([0x10, 0x20]))) fail('write T1');
same('T1', c.TMRead(1, 1), [0x10, 0x20]);

// Several variables in one request, each answered on its own.
const multi = c.ReadMultiVars([
  { Area: c.S7AreaDB, WordLen: c.S7WLByte, DBNumber: 1, Start: 0, Amount: 3 },
  { Area: c.S7AreaMK, WordLen: c.S7WLWord, DBNumber: 0, Start: 10, Amount: 1 },
  { Area: c.S7AreaCT, WordLen: c.S7WLCounter, DBNumber: 0, Start: 4, Amount: 1 },
  { Area: c.S7AreaDB, WordLen: c.S7WLByte, DBNumber: 1, Start: 1 << 20, Amount: 2 },
]);
if (!multi) fail('ReadMultiVars');
same('multi DB1', multi[0].Data, [1, 2, 3]);
same('multi MW10', multi[1].Data, [0x12, 0x34]);
same('multi C4', multi[2].Data, [0, 4]);
if (multi[3].Result === 0) {
  console.log('FAIL multi out of range was answered');
  process.exit(1);
}
console.log('ok multi out of range refused: ' + c.ErrorText(multi[3].Result));

// A read past what a controller serves is refused, and the link stays up.
if (c.ReadArea(c.S7AreaDB, 1, 1 << 20, 4, c.S7WLByte)) {
  console.log('FAIL read out of range was answered');
  process.exit(1);
}
console.log('ok out of range refused: ' + c.ErrorText(c.LastError()));
same('after refusal', c.DBRead(1, 0, 1), [1]);

const szl = c.ReadSZL(0x0424, 0);
if (!szl) fail('ReadSZL 0x0424');
console.log('ok SZL 0x0424 ' + Buffer.from(szl).length + ' bytes');

c.Disconnect();
console.log('done');
