// The anchor of bench/evm_bench: runs one call with @ethereumjs/evm `iterations` times
// (each on the same pre-state: a checkpoint taken back, and the warm sets cleared, after
// the call) and prints
// {"us_per_run", "gas_used", "output"} as JSON.
// Usage: node evm_bench_ethereumjs.mjs <peers dir> <runtime hex> <calldata hex> <iterations>
import { createRequire } from 'node:module'
import { join, resolve } from 'node:path'

const [peers, codeHex, dataHex, iterationsText] = process.argv.slice(2)
const require = createRequire(join(resolve(peers), 'package.json'))
const { createEVM } = await import(require.resolve('@ethereumjs/evm'))
const { createAddressFromString, hexToBytes, bytesToHex } = await import(require.resolve('@ethereumjs/util'))

const evm = await createEVM()
const to = createAddressFromString('0x' + 'cc'.repeat(20))
const caller = createAddressFromString('0x' + 'aa'.repeat(19) + '01')
await evm.stateManager.putCode(to, hexToBytes('0x' + codeHex))
const data = hexToBytes('0x' + dataHex)
const iterations = Number(iterationsText)

async function once() {
  await evm.stateManager.checkpoint()
  const result = await evm.runCall({ to, caller, origin: caller, data, gasLimit: 50_000_000n })
  await evm.stateManager.revert()
  evm.journal.cleanJournal()  // warm accounts and slots end with the call, as a transaction's do
  return result
}

let last = await once()  // warm-up
const start = process.hrtime.bigint()
for (let i = 0; i < iterations; ++i) last = await once()
const elapsed = Number(process.hrtime.bigint() - start) / 1000
if (last.execResult.exceptionError) {
  process.stderr.write(`call failed: ${last.execResult.exceptionError.error}\n`)
  process.exit(1)
}
process.stdout.write(JSON.stringify({
  us_per_run: elapsed / iterations,
  gas_used: Number(last.execResult.executionGasUsed),
  output: bytesToHex(last.execResult.returnValue).slice(2),
  hardfork: evm.common.hardfork(),
}))
