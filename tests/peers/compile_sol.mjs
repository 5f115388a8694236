// Compiles one Solidity file with solc-js and prints {contract: {abi, runtime}} as JSON,
// the runtime bytecode in hex without "0x".
import { readFileSync } from 'node:fs'
import { basename } from 'node:path'
import { createRequire } from 'node:module'

const require = createRequire(import.meta.url)
const solc = require('solc')

const file = process.argv[2]
const input = {
  language: 'Solidity',
  sources: { [basename(file)]: { content: readFileSync(file, 'utf8') } },
  settings: {
    evmVersion: 'shanghai',
    outputSelection: { '*': { '*': ['abi', 'evm.deployedBytecode.object'] } },
  },
}
const output = JSON.parse(solc.compile(JSON.stringify(input)))
const errors = (output.errors || []).filter((e) => e.severity === 'error')
if (errors.length) {
  process.stderr.write(errors.map((e) => e.formattedMessage).join('\n'))
  process.exit(1)
}
const result = {}
for (const [name, contract] of Object.entries(output.contracts[basename(file)])) {
  result[name] = { abi: contract.abi, runtime: contract.evm.deployedBytecode.object }
}
process.stdout.write(JSON.stringify(result))
