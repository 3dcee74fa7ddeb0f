// MQTT.js as a client of the broker under test. One scenario per run; prints one
// JSON line with what it saw and exits 0 when the scenario held, 1 otherwise.
//   node mqttjs_peer.js <url> <protocolVersion 4|5> <scenario> [user] [password]
// Scenarios:
//   roundtrip  retained message, QoS 1 and QoS 2 publish and receive
//   refused    wrong credentials are refused (reconnectPeriod 0)
//   session    clean session off: a QoS 1 message published while away arrives on return
//   publish    publishes argument 4 on the topic in argument 3 at QoS 1
//   receive    prints the payload of the first message on the topic in argument 3
'use strict';
const mqtt = require('mqtt');

const [url, protocolArg, scenario, username, password] = process.argv.slice(2);
const protocolVersion = Number(protocolArg);
const limit = setTimeout(() => finish(false, { error: 'time limit' }), 15000);

function finish(ok, detail) {
  clearTimeout(limit);
  console.log(JSON.stringify({ ok, ...detail }));
  process.exit(ok ? 0 : 1);
}

function connect(extra) {
  const options = { protocolVersion, reconnectPeriod: 0, connectTimeout: 5000, ...extra };
  if (username) options.username = username;
  if (password) options.password = password;
  return mqtt.connect(url, options);
}

function once(client, event) {
  return new Promise((resolve, reject) => {
    client.once(event, resolve);
    client.once('error', reject);
  });
}

async function roundtrip() {
  const publisher = connect({ clientId: 'js-pub' });
  await once(publisher, 'connect');
  await publisher.publishAsync('js/retained', 'kept', { qos: 1, retain: true });
  const subscriber = connect({ clientId: 'js-sub' });
  await once(subscriber, 'connect');
  const seen = [];
  subscriber.on('message', (topic, payload, packet) => {
    seen.push({ topic, payload: payload.toString(), qos: packet.qos, retain: packet.retain });
    if (seen.length === 3) {
      const retained = seen.find((m) => m.topic === 'js/retained');
      const one = seen.find((m) => m.topic === 'js/q1');
      const two = seen.find((m) => m.topic === 'js/q2');
      const ok = retained && retained.retain && retained.payload === 'kept' && one && one.qos === 1 &&
        two && two.qos === 2 && two.payload === 'two';
      finish(Boolean(ok), { seen });
    }
  });
  await subscriber.subscribeAsync({ 'js/#': { qos: 2 } });
  await publisher.publishAsync('js/q1', 'one', { qos: 1 });
  await publisher.publishAsync('js/q2', 'two', { qos: 2 });
}

async function refused() {
  const client = connect({ clientId: 'js-refused' });
  client.on('connect', () => finish(false, { error: 'connected' }));
  client.on('error', (error) => finish(true, { error: String(error.message || error) }));
}

async function session() {
  const extra = { clientId: 'js-keep', clean: false };
  if (protocolVersion === 5) extra.properties = { sessionExpiryInterval: 300 };
  const first = connect(extra);
  await once(first, 'connect');
  await first.subscribeAsync({ 'keep/#': { qos: 1 } });
  await first.endAsync();
  const publisher = connect({ clientId: 'js-keep-pub' });
  await once(publisher, 'connect');
  await publisher.publishAsync('keep/x', 'missed', { qos: 1 });
  await publisher.endAsync();
  const back = connect(extra);
  back.on('message', (topic, payload) => finish(payload.toString() === 'missed', { topic, payload: payload.toString() }));
  const ack = await once(back, 'connect');
  if (!ack.sessionPresent) finish(false, { error: 'no session present' });
}

async function publish() {
  const client = mqtt.connect(url, { protocolVersion, reconnectPeriod: 0, connectTimeout: 5000 });
  await once(client, 'connect');
  await client.publishAsync(username, password, { qos: 1 });
  await client.endAsync();
  finish(true, {});
}

async function receive() {
  const client = mqtt.connect(url, { protocolVersion, reconnectPeriod: 0, connectTimeout: 5000 });
  // A connection that ends before the message says so, rather than waiting out the limit.
  client.on('close', () => finish(false, { error: client.connected ? 'closed before a message' : 'closed before CONNACK' }));
  await once(client, 'connect');
  client.on('message', (topic, payload) => finish(true, { topic, payload: payload.toString() }));
  await client.subscribeAsync(username, { qos: 1 });
}

({ roundtrip, refused, session, publish, receive })[scenario]().catch((error) => finish(false, { error: String(error.message || error) }));
