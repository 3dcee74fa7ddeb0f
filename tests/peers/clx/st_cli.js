'use strict';
// One read or write of a tag with st-ethernet-ip, unconnected, on port 44818 of KV_ENIP_HOST (else 127.0.0.1).
//   node st_cli.js read TAG         prints {"value": ...}
//   node st_cli.js write TAG VALUE  (the tag is read first, for its type)
const { Controller, Tag } = require('st-ethernet-ip');

async function main() {
    const [op, name, value] = process.argv.slice(2);
    const plc = new Controller(false);
    await plc.connect(process.env.KV_ENIP_HOST || '127.0.0.1', 0, false);
    const tag = new Tag(name);
    await plc.readTag(tag);
    if (op === 'write') await plc.writeTag(tag, Number(value));
    console.log(JSON.stringify({ value: tag.value }));
    await plc.disconnect();
}

main().then(
    () => process.exit(0),
    (e) => {
        console.error(e);
        process.exit(1);
    },
);
