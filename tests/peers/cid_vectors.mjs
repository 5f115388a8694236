// Prints CID test vectors computed by the multiformats reference implementation, as a
// JSON array; the CID codec tests compare our binary and text forms against them.
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'
import { sha256 } from 'multiformats/hashes/sha2'
import { identity } from 'multiformats/hashes/identity'
import { base36 } from 'multiformats/bases/base36'
import { base58btc } from 'multiformats/bases/base58'
import { base16 } from 'multiformats/bases/base16'

const text = (s) => new TextEncoder().encode(s)
const hex = (b) => Buffer.from(b).toString('hex')

const cases = []
const add = (name, cid) => {
  const entry = {
    name,
    version: cid.version,
    codec: cid.code,
    hash_code: cid.multihash.code,
    digest: hex(cid.multihash.digest),
    bytes: hex(cid.bytes),
    text: cid.toString(),
  }
  if (cid.version === 1) {
    entry.base36 = cid.toString(base36)
    entry.base58btc = cid.toString(base58btc)
    entry.base16 = cid.toString(base16)
  }
  cases.push(entry)
}

add('v0 sha2-256 of "hello"', CID.createV0(await sha256.digest(text('hello'))))
add('v0 sha2-256 of ""', CID.createV0(await sha256.digest(text(''))))
add('v1 dag-pb sha2-256 of "hello"', CID.createV1(0x70, await sha256.digest(text('hello'))))
add('v1 raw sha2-256 of "abc"', CID.createV1(0x55, await sha256.digest(text('abc'))))
add('v1 dag-cbor sha2-256 of ""', CID.createV1(0x71, await sha256.digest(text(''))))
add('v1 raw identity of "tarvion-node"', CID.createV1(0x55, identity.digest(text('tarvion-node'))))
// An ed25519 libp2p public key (protobuf KeyType=1, Data=32 bytes) as an IPNS name.
const key = new Uint8Array([0x08, 0x01, 0x12, 0x20, ...Array.from({ length: 32 }, (_, i) => i * 7 + 1)])
add('v1 libp2p-key identity of an ed25519 key', CID.createV1(0x72, identity.digest(key)))
// Multi-byte varints: blake2b-256 (0xb220) and a large codec number.
add('v1 blake2b-256 digest', CID.createV1(0x70, Digest.create(0xb220, new Uint8Array(32).fill(0xab))))
add('v1 codec 0x300001', CID.createV1(0x300001, await sha256.digest(text('x'))))

// Contenthash records (ENSIP-7): the codec varint 0xe3 0x01 (ipfs-ns) or 0xe5 0x01
// (ipns-ns) before a binary CID, with the CID's standard text as the expected target.
const records = []
const addRecord = (name, prefix, cidText) => {
  const cid = CID.parse(cidText, cidText.startsWith('k') ? base36 : undefined)
  records.push({ name, record: hex(new Uint8Array([...prefix, ...cid.bytes])), text: cid.toString() })
}
addRecord('ENSIP-7 IPFS example', [0xe3, 0x01], 'QmRAQB6YaCyidP37UdDnjFY5vQuiBrcqdyoW1CuDgwxkD4')
addRecord('ENSIP-7 IPFS example as CIDv1', [0xe3, 0x01],
  CID.parse('QmRAQB6YaCyidP37UdDnjFY5vQuiBrcqdyoW1CuDgwxkD4').toV1().toString())
addRecord('ENSIP-7 IPNS example', [0xe5, 0x01], 'k51qzi5uqu5dlvj2baxnqndepeb86cbk3ng7n3i46uzyxzyqj2xjonzllnv0v8')

process.stdout.write(JSON.stringify({ cids: cases, contenthash: records }))
