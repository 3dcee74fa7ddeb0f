'use strict';
// st-ethernet-ip polls tags T0..T(n-1) as one tag group, `cycles` times, against
// port 44818 of KV_ENIP_HOST (else 127.0.0.1). argv: tags cycles connected|unconnected.
// Prints the seconds the cycles took.
const { Controller, Tag, TagGroup } = require('st-ethernet-ip');

async function main() {
    const [n, cycles, mode] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
    const plc = new Controller(mode === 'connected');
    await plc.connect(process.env.KV_ENIP_HOST || '127.0.0.1', 0, false);
    const group = new TagGroup();
    const tags = [];
    for (let i = 0; i < n; i++) {
        const t = new Tag(`T${i}`);
        tags.push(t);
        group.add(t);
    }
    await plc.readTagGroup(group);  // warm-up
    const t0 = process.hrtime.bigint();
    for (let c = 0; c < cycles; c++) await plc.readTagGroup(group);
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    if (tags[n - 1].value !== n - 1) throw new Error(`T${n - 1} read ${tags[n - 1].value}`);
    console.log(seconds);
    await plc.disconnect();
}

main().then(
    () => process.exit(0),
    (e) => {
        console.error(e);
        process.exit(1);
    },
);
