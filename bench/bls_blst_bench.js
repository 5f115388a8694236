// FastAggregateVerify by blst (@chainsafe/blst) on the inputs bls_bench writes:
//   node bls_blst_bench.js <input.json> <peers dir>
// input: {"pubkeys": [hex...], "message": hex, "signature": hex, "iterations": n}
// Prints {"result": bool, "median_us": x, "min_us": y}. Keys are decoded and validated
// once, outside the timing; each timed run decodes and group-checks the signature,
// aggregates the keys, hashes the message to G2 and checks the pairing.
'use strict';
const fs = require('fs');
const path = require('path');

const [inputPath, peersDir] = process.argv.slice(2);
const blst = require(path.join(peersDir, 'node_modules', '@chainsafe', 'blst'));
const input = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
const bytes = (hex) => Buffer.from(hex.replace(/^0x/, ''), 'hex');

const keys = input.pubkeys.map((k) => blst.PublicKey.fromBytes(bytes(k), true));
const message = bytes(input.message);
const signature = bytes(input.signature);

const run = () => blst.fastAggregateVerify(message, keys, blst.Signature.fromBytes(signature, true));
let result = run();
for (let i = 0; i < 20; ++i) result = run() && result;
const times = [];
for (let i = 0; i < input.iterations; ++i) {
  const start = process.hrtime.bigint();
  result = run() && result;
  times.push(Number(process.hrtime.bigint() - start) / 1000);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ result, median_us: times[times.length >> 1], min_us: times[0] }));
