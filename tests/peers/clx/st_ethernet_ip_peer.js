'use strict';
// st-ethernet-ip against the simulated Logix controller on port 44818 of KV_ENIP_HOST (else 127.0.0.1).
// argv[2]: "connected" or "unconnected". Prints one JSON line of what it read.
const { Controller, Tag, TagGroup } = require('st-ethernet-ip');

async function main() {
    const plc = new Controller(process.argv[2] === 'connected');
    await plc.connect(process.env.KV_ENIP_HOST || '127.0.0.1', 0, false);

    const count = new Tag('Count');
    const level = new Tag('Level');
    const name = new Tag('Name');
    const bit = new Tag('Flags.3');
    const arr = new Tag('Arr', null, null, 0, 1, 300);
    await plc.readTag(count);
    await plc.readTag(level);
    await plc.readTag(name);
    await plc.readTag(bit);
    await plc.readTag(arr, 300);

    const group = new TagGroup();
    const members = [];
    for (let i = 0; i < 10; i++) {
        const t = new Tag(`G${i}`);
        members.push(t);
        group.add(t);
    }
    await plc.readTagGroup(group);

    // A STRING is a structure: its raw bytes are the DINT length, then the characters.
    const raw = name.value;
    const text = raw.toString('utf8', 4, 4 + raw.readUInt32LE(0));

    const result = {
        count: count.value,
        level: level.value,
        name: text,
        nameBytes: raw.length,
        bit: bit.value,
        arrLength: arr.value.length,
        arr299: arr.value[299],
        group: members.map((t) => t.value),
    };

    await plc.writeTag(count, 77);
    await plc.writeTag(bit, true);
    await plc.writeTag(level, 6.5);

    console.log(JSON.stringify(result));
    await plc.disconnect();
}

main().then(
    () => process.exit(0),
    (e) => {
        console.error(e);
        process.exit(1);
    },
);
