// SPDX-License-Identifier: MIT
// Contracts for the verified-call tests: a small token, a caller of each precompile,
// deep recursion, a loop that runs out of gas and reverts of each kind.
pragma solidity ^0.8.20;

contract Token {
    mapping(address => uint256) public balanceOf;
    event Transfer(address indexed from, address indexed to, uint256 value);

    constructor() {
        balanceOf[msg.sender] = 1000000;
    }

    function mint(address to, uint256 amount) external {
        balanceOf[to] += amount;
    }

    function transfer(address to, uint256 amount) external returns (bool) {
        require(balanceOf[msg.sender] >= amount, "balance too low");
        balanceOf[msg.sender] -= amount;
        balanceOf[to] += amount;
        emit Transfer(msg.sender, to, amount);
        return true;
    }
}

contract Probe {
    uint256 public counter;

    function setCounter(uint256 v) external {
        counter = v;
    }

    /// Each precompile from 0x01 to 0x0a on one input (200,000 gas each), the outputs hashed together.
    function precompiles(bytes calldata input) external view returns (bytes32 digest, uint256 okMask) {
        // Enough for every call to get its full gas, so success grows with the gas given.
        require(gasleft() > 2500000, "not enough gas");
        for (uint256 i = 1; i <= 10; i++) {
            (bool ok, bytes memory out) = address(uint160(i)).staticcall{gas: 200000}(input);
            if (ok) okMask |= 1 << i;
            digest = keccak256(abi.encodePacked(digest, out));
        }
    }

    function callPrecompile(address target, bytes calldata input) external view returns (bool, bytes memory) {
        return target.staticcall(input);
    }

    function recurse(uint256 depth) external view returns (uint256) {
        if (depth == 0) return counter;
        return this.recurse(depth - 1) + 1;
    }

    function burn() external view returns (uint256 x) {
        while (true) {
            x = uint256(keccak256(abi.encode(x)));
        }
    }

    function fail(string calldata reason) external pure {
        revert(reason);
    }

    error Custom(uint256 code);

    function failCustom() external pure {
        revert Custom(7);
    }

    function blockInfo() external view returns (uint256, uint256, address, uint256, bytes32, uint256) {
        return (block.number, block.timestamp, block.coinbase, block.basefee, blockhash(block.number - 1),
                block.gaslimit);
    }

    function olderHash(uint256 back) external view returns (bytes32) {
        return blockhash(block.number - back);
    }
}
