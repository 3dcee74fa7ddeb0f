// nodes7 against a controller on a loopback port: connects (PDU 960, jobs
// pipelined by PDU reference), writes items of several types (odd-length
// arrays among them) and reads them back in multi-item requests. Prints
// "values {json}" and "done"; exits 1 on an error or a wrong value.
// Usage: node nodes7_client.js PORT
'use strict';
const NodeS7 = require('nodes7');

const port = Number(process.argv[2]);
const conn = new NodeS7({ silent: true });
const items = {
  'DB1,INT0': 1234,
  'DB1,REAL2': 2.5,
  'DB1,BYTE7.3': [1, 2, 3],
  'DB1,X6.1': true,
  'M10.3': true,
  'MW20': 777,
  'Q0.1': true,
  'DB3,DINT10': -100000,
  'DB3,CHAR20.5': 'Hello',
};
const names = Object.keys(items);

function bail(what) {
  console.log('FAIL ' + what);
  process.exit(1);
}

setTimeout(() => bail('timed out'), 20000).unref();
conn.initiateConnection({ port, host: '127.0.0.1', rack: 0, slot: 1, timeout: 5000 }, (err) => {
  if (err !== undefined) bail('connect ' + err);
  conn.setTranslationCB((t) => t);
  conn.addItems(names);
  conn.writeItems(names, names.map((n) => items[n]), (bad) => {
    if (bad) bail('write reported an error');
    conn.readAllItems((anyBad, values) => {
      if (anyBad) bail('read reported an error ' + JSON.stringify(values));
      console.log('values ' + JSON.stringify(values));
      for (const n of names) {
        if (JSON.stringify(values[n]) !== JSON.stringify(items[n])) bail(n + ' read back ' + JSON.stringify(values[n]));
      }
      conn.dropConnection(() => {
        console.log('done');
        process.exit(0);
      });
    });
  });
});
