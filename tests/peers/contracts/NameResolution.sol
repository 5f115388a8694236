// SPDX-License-Identifier: MIT
// Contracts for the name resolution tests that no package ships: the .wei registry,
// an ENSIP-10 resolver that answers on chain or through EIP-3668 off-chain lookups,
// a resolver without supportsInterface, and resolvers that misbehave on purpose.
// Placed with anvil_setCode, so they have no constructors: setters configure them.
pragma solidity ^0.8.20;

/// The .wei registry: contenthash(bytes32) and addr(bytes32) by node.
contract WeiRegistry {
    mapping(bytes32 => bytes) private contenthashes;
    mapping(bytes32 => address) private addresses;

    function setContenthash(bytes32 node, bytes calldata hash) external {
        contenthashes[node] = hash;
    }

    function setAddr(bytes32 node, address a) external {
        addresses[node] = a;
    }

    function contenthash(bytes32 node) external view returns (bytes memory) {
        return contenthashes[node];
    }

    function addr(bytes32 node) external view returns (address) {
        return addresses[node];
    }
}

/// ENSIP-10 (resolve(bytes,bytes)) with records by node. A node given an off-chain
/// set-up (its gateway URLs, possibly none) is answered off chain (EIP-3668): resolve() reverts with OffchainLookup, the
/// callback returns the gateway's answer as the inner call's return, after `bounces`
/// further lookups. `sender` replaces the contract's own address in the revert.
contract Ensip10Resolver {
    error OffchainLookup(address sender, string[] urls, bytes callData, bytes4 callbackFunction, bytes extraData);

    struct Offchain {
        bool active;
        string[] urls;
        uint8 bounces;
        address sender;
    }

    mapping(bytes32 => bytes) private contenthashes;
    mapping(bytes32 => address) private addresses;
    mapping(bytes32 => Offchain) private offchain;

    function supportsInterface(bytes4 id) external pure returns (bool) {
        return id == 0x9061b923 || id == 0x01ffc9a7;
    }

    function setContenthash(bytes32 node, bytes calldata hash) external {
        contenthashes[node] = hash;
    }

    function setAddr(bytes32 node, address a) external {
        addresses[node] = a;
    }

    function setOffchain(bytes32 node, string[] calldata urls, uint8 bounces, address sender) external {
        offchain[node] = Offchain(true, urls, bounces, sender);
    }

    function resolve(bytes calldata, bytes calldata data) external view returns (bytes memory) {
        bytes32 node = bytes32(data[4:36]);
        Offchain storage o = offchain[node];
        if (o.active) lookup(node, data, o.bounces);
        bytes4 selector = bytes4(data[0:4]);
        if (selector == 0xbc1c58d1) return abi.encode(contenthashes[node]);
        if (selector == 0x3b3b57de) return abi.encode(addresses[node]);
        revert("unsupported record");
    }

    function callback(bytes calldata response, bytes calldata extraData) external view returns (bytes memory) {
        (bytes32 node, bytes memory data, uint8 remaining) = abi.decode(extraData, (bytes32, bytes, uint8));
        if (remaining > 0) lookup(node, data, remaining - 1);
        return response;
    }

    function lookup(bytes32 node, bytes memory data, uint8 remaining) private view {
        Offchain storage o = offchain[node];
        address sender = o.sender == address(0) ? address(this) : o.sender;
        revert OffchainLookup(sender, o.urls, data, this.callback.selector, abi.encode(node, data, remaining));
    }
}

/// A resolver without supportsInterface: the probe's call returns no data.
contract NoProbeResolver {
    mapping(bytes32 => bytes) private contenthashes;

    function setContenthash(bytes32 node, bytes calldata hash) external {
        contenthashes[node] = hash;
    }

    function contenthash(bytes32 node) external view returns (bytes memory) {
        return contenthashes[node];
    }

    fallback() external {}
}

/// A resolver that misbehaves in the way `mode` says:
///  1 contenthash() returns an ABI bytes value whose length is 2^255
///  2 resolve() returns an ABI bytes value whose length is 2^255
///  3 resolve() reverts with an OffchainLookup whose urls array claims 2^64 entries
///  4 resolve() reverts with the reason "connection refused"
///  5 resolve() reverts with the reason "out of sync: 9999 seconds behind"
///  6 supportsInterface() answers a word that is no bool
///  7 resolve() reverts with the reason text "execution reverted: 0x" and a bogus hex tail
contract HostileResolver {
    uint8 public mode;

    function setMode(uint8 m) external {
        mode = m;
    }

    function supportsInterface(bytes4) external view returns (bool) {
        if (mode == 6) {
            assembly {
                mstore(0, 7)
                return(0, 32)
            }
        }
        return mode != 1;
    }

    function contenthash(bytes32) external view returns (bytes memory) {
        if (mode == 1) hugeBytes();
        return hex"e301";
    }

    function resolve(bytes calldata, bytes calldata) external view returns (bytes memory) {
        if (mode == 2) hugeBytes();
        if (mode == 3) {
            assembly {
                // OffchainLookup(address,string[],bytes,bytes4,bytes) with a huge urls length.
                mstore(0, 0x556f183000000000000000000000000000000000000000000000000000000000)
                mstore(4, address())
                mstore(36, 0xa0)
                mstore(68, 0xc0)
                mstore(100, 0)
                mstore(132, 0xe0)
                mstore(164, 0x10000000000000000)
                mstore(196, 0)
                mstore(228, 0)
                revert(0, 260)
            }
        }
        if (mode == 4) revert("connection refused");
        if (mode == 5) revert("out of sync: 9999 seconds behind");
        if (mode == 7) revert("execution reverted: 0x556f1830zz");
        return abi.encode(bytes("ok"));
    }

    function hugeBytes() private pure {
        assembly {
            mstore(0, 0x20)
            mstore(32, 0x8000000000000000000000000000000000000000000000000000000000000000)
            return(0, 64)
        }
    }
}
