// One MQTT.js publisher and N MQTT.js subscribers against one broker:
//   node mqtt_load.js <url> <qos> <messages> <subscribers>
// The publisher sends <messages> payloads on one topic as fast as the client lets
// it; every subscriber counts what it receives. Prints one JSON line: the messages
// delivered per second (all subscribers together, first publish to last receipt)
// and each subscriber's count.
'use strict';
const path = require('path');
const mqtt = require(path.join(__dirname, '..', 'tests', 'peers', 'node_modules', 'mqtt'));

const [url, qosText, countText, subsText] = process.argv.slice(2);
const qos = Number(qosText);
const count = Number(countText);
const subscribers = Number(subsText);
const topic = 'bench/load';

function connect(id) {
  return new Promise((resolve, reject) => {
    const client = mqtt.connect(url, { clientId: id, reconnectPeriod: 0, protocolVersion: 4 });
    client.once('connect', () => resolve(client));
    client.once('error', reject);
  });
}

(async () => {
  const counts = new Array(subscribers).fill(0);
  let last = 0;
  const subs = [];
  for (let i = 0; i < subscribers; ++i) {
    const client = await connect(`bench-sub-${i}-${process.pid}`);
    client.on('message', () => {
      counts[i] += 1;
      last = process.hrtime.bigint();
    });
    await client.subscribeAsync(topic, { qos });
    subs.push(client);
  }
  const publisher = await connect(`bench-pub-${process.pid}`);
  const payload = Buffer.alloc(64, 'x');
  const start = process.hrtime.bigint();
  const sent = [];
  for (let n = 0; n < count; ++n) sent.push(publisher.publishAsync(topic, payload, { qos }));
  await Promise.all(sent);
  const expected = count * subscribers;
  // Wait until everything arrived or nothing more comes for 2 s.
  let seen = -1;
  let quietSince = Date.now();
  while (true) {
    const total = counts.reduce((a, b) => a + b, 0);
    if (total >= expected) break;
    if (total !== seen) {
      seen = total;
      quietSince = Date.now();
    } else if (Date.now() - quietSince > 2000) {
      break;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  const total = counts.reduce((a, b) => a + b, 0);
  const seconds = Number(last - start) / 1e9;
  console.log(JSON.stringify({ rate: seconds > 0 ? total / seconds : 0, delivered: total, expected, counts }));
  for (const client of [...subs, publisher]) client.end(true);
  process.exit(0);
})().catch((error) => {
  console.log(JSON.stringify({ error: String(error.message || error) }));
  process.exit(1);
});
