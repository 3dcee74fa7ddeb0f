'use strict';
// st-ethernet-ip polls tags T0..T(n-1) as one tag group, `cycles` times, against
// port 44818 of KV_ENIP_HOST (else 127.0.0.1). argv: tags cycles connected|unconnected
// [pause ms]. Without a pause the reads run back to back; with one, each read
// starts `pause` ms after the one before it ended, as a poll at a period does.
// The timed reads are set apart by a second of quiet before and after them, so that
// a capture of the traffic can tell them from the set-up and the warm-up read.
// Prints the seconds the reads themselves took, all cycles together.
const { Controller, Tag, TagGroup } = require('st-ethernet-ip');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
    const [n, cycles, mode] = [Number(process.argv[2]), Number(process.argv[3]), process.argv[4]];
    const pause = Number(process.argv[5] || 0);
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
    await sleep(1000);
    let total = 0n;
    for (let c = 0; c < cycles; c++) {
        if (pause > 0) await sleep(pause);
        const t0 = process.hrtime.bigint();
        await plc.readTagGroup(group);
        total += process.hrtime.bigint() - t0;
    }
    const seconds = Number(total) / 1e9;
    await sleep(1000);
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
