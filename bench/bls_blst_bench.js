// The blst (@chainsafe/blst) side of bls_bench, on the inputs bls_bench writes:
//   node bls_blst_bench.js <input.json> <peers dir>
// input: {"pubkeys": [hex...] (the signers), "committee": [hex...] (every key),
//         "message": hex, "signature": hex, "iterations": n, "decode_iterations": m}
// Prints {"result": bool, "verify_us": [...], "decode_us": [...]}, one time per run:
// - verify: the signers' keys decoded and validated once, outside the timing; each run
//   decodes and group-checks the signature, sums the keys, hashes the message to G2 and
//   checks the pairing (fastAggregateVerify);
// - decode: each run decodes and validates (subgroup check included) every committee key.
'use strict';
const fs = require('fs');
const path = require('path');

const [inputPath, peersDir] = process.argv.slice(2);
const blst = require(path.join(peersDir, 'node_modules', '@chainsafe', 'blst'));
const input = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
const bytes = (hex) => Buffer.from(hex.replace(/^0x/, ''), 'hex');

const keys = input.pubkeys.map((k) => blst.PublicKey.fromBytes(bytes(k), true));
const committee = input.committee.map(bytes);
const message = bytes(input.message);
const signature = bytes(input.signature);

const verify = () => blst.fastAggregateVerify(message, keys, blst.Signature.fromBytes(signature, true));
const decode = () => {
  for (const key of committee) blst.PublicKey.fromBytes(key, true);
};

const timeRuns = (runs, warmup, body) => {
  for (let i = 0; i < warmup; ++i) body();
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    body();
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  return times;
};

let result = verify();
const verifyTimes = timeRuns(input.iterations, 20, () => {
  result = verify() && result;
});
const decodeTimes = timeRuns(input.decode_iterations, 1, decode);
console.log(JSON.stringify({ result, verify_us: verifyTimes, decode_us: decodeTimes }));
