'use strict';
// ethernet-ip against the simulated Logix controller on port 44818 of KV_ENIP_HOST (else 127.0.0.1):
// identity, scalar reads and writes. Prints one JSON line.
const { Controller, Tag } = require('ethernet-ip');

async function main() {
    const plc = new Controller();
    await plc.connect(process.env.KV_ENIP_HOST || '127.0.0.1', 0);
    const props = plc.properties;

    const count = new Tag('Count');
    const level = new Tag('Level');
    const flag = new Tag('Flag');
    await plc.readTag(count);
    await plc.readTag(level);
    await plc.readTag(flag);
    const before = { count: count.value, level: level.value, flag: flag.value };

    await plc.writeTag(count, 555);
    await plc.writeTag(level, -1.25);
    await plc.writeTag(flag, true);

    console.log(JSON.stringify({ name: props.name, faulted: props.faulted, before }));
    plc.destroy();
}

main().then(
    () => process.exit(0),
    (e) => {
        console.error(e);
        process.exit(1);
    },
);
