'use strict';
// The symbolic EPATH ethernet-ip builds for each tag text given on the command
// line, as hexadecimal. Prints one JSON line: {"Arr[256]": "9103...", ...}.
const { Tag } = require('ethernet-ip');

const out = {};
for (const text of process.argv.slice(2)) out[text] = new Tag(text).path.toString('hex');
console.log(JSON.stringify(out));
