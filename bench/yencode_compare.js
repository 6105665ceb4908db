// Reference figures from the public yencode module (npm), printed in the same units
// as bench_yenc (segment bytes per second, one core, 768,000-byte segments).
//   node bench/yencode_compare.js [module path]
// The module is installed by bench/yencode_compare.sh into a folder under /tmp.
'use strict';
const path = process.argv[2] || 'yencode';
const y = require(path);

const SEGMENT = 768000;

function randomSegment() {
    // xorshift32: any fixed pseudo-random bytes will do.
    const b = Buffer.alloc(SEGMENT);
    let x = 42;
    for (let i = 0; i < SEGMENT; i++) {
        x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
        b[i] = x & 0xff;
    }
    return b;
}

// Every byte encodes to one of the five escaped values (as bench_yenc's "escapes").
function escapeSegment() {
    const esc = [214, 224, 227, 4, 19];
    const b = Buffer.alloc(SEGMENT);
    for (let i = 0; i < SEGMENT; i++) b[i] = esc[i % 5];
    return b;
}

// Median GB/s over `runs` timings of `iters` calls each.
function rate(fn, runs = 9, iters = 200) {
    for (let i = 0; i < 20; i++) fn();
    const r = [];
    for (let k = 0; k < runs; k++) {
        const t0 = process.hrtime.bigint();
        for (let i = 0; i < iters; i++) fn();
        const ns = Number(process.hrtime.bigint() - t0);
        r.push(SEGMENT * iters / ns);
    }
    r.sort((a, b) => a - b);
    return r[Math.floor(r.length / 2)];
}

for (const [name, data] of [['random', randomSegment()], ['escapes', escapeSegment()]]) {
    const out = Buffer.alloc(y.maxSize(SEGMENT, 128) + 64);
    const text = y.encode(data, 128);
    const dec = Buffer.alloc(text.length);
    const line = (what, v) => console.log(`yencode ${what.padEnd(22)} ${name.padEnd(8)} ${v.toFixed(2)} GB/s`);
    line('encode', rate(() => y.encodeTo(data, out, 128)));
    line('decode', rate(() => y.decodeTo(text, dec, true)));
    line('decode+crc32', rate(() => { const n = y.decodeTo(text, dec, true); y.crc32(dec.subarray(0, n)); }));
    if (name === 'random') line('crc32', rate(() => y.crc32(data)));
}
