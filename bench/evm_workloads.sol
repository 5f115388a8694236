// SPDX-License-Identifier: MIT
// Workloads of bench/evm_bench: each `run` does its whole job in one call, from empty storage.
pragma solidity ^0.8.20;

contract KeccakLoop {
    function run(uint256 n) external pure returns (bytes32 h) {
        for (uint256 i = 0; i < n; ++i) h = keccak256(abi.encodePacked(h, i));
    }
}

contract Erc20Transfers {
    mapping(address => uint256) public balanceOf;
    mapping(address => mapping(address => uint256)) public allowance;
    event Transfer(address indexed from, address indexed to, uint256 value);

    function transfer(address to, uint256 value) public returns (bool) {
        uint256 b = balanceOf[msg.sender];
        require(b >= value, "balance");
        unchecked { balanceOf[msg.sender] = b - value; }
        balanceOf[to] += value;
        emit Transfer(msg.sender, to, value);
        return true;
    }

    // Mints to the caller, then n transfers to n holders through external self-calls
    // (each one a real message, as a wallet's transactions would be).
    function run(uint256 n) external returns (uint256 left) {
        balanceOf[msg.sender] = 1e24;
        balanceOf[address(this)] = 1e24;
        for (uint256 i = 0; i < n; ++i) {
            this.transfer(address(uint160(0x1000 + i)), 1e18);
        }
        return balanceOf[address(this)];
    }
}

// The shape of a name lookup: namehash of "name<i>.eth", the registry's record for the
// node, then a static call to its resolver for the contenthash bytes.
contract Resolver {
    mapping(bytes32 => bytes) public contenthash;

    function set(bytes32 node, bytes calldata value) external { contenthash[node] = value; }
}

contract EnsResolve {
    mapping(bytes32 => address) public resolverOf;

    function namehash(bytes memory label) internal pure returns (bytes32) {
        bytes32 eth = keccak256(abi.encodePacked(bytes32(0), keccak256("eth")));
        return keccak256(abi.encodePacked(eth, keccak256(label)));
    }

    function run(uint256 n) external returns (uint256 total) {
        Resolver resolver = new Resolver();
        for (uint256 i = 0; i < n; ++i) {
            bytes32 node = namehash(abi.encodePacked("name", i));
            resolverOf[node] = address(resolver);
            resolver.set(node, abi.encodePacked(hex"e30101701220", keccak256(abi.encodePacked(i))));
        }
        for (uint256 i = 0; i < n; ++i) {
            bytes32 node = namehash(abi.encodePacked("name", i));
            total += Resolver(resolverOf[node]).contenthash(node).length;
        }
    }
}
