// SPDX-License-Identifier: MIT
// A contract for the JSON-RPC provider and ABI tests: fixed answers, Solidity's own
// encodings of the shapes the system decodes, and reverts of each kind.
pragma solidity ^0.8.20;

contract ProviderProbe {
    struct KeyValue {
        string key;
        string value;
    }

    error OffchainLookup(address sender, string[] urls, bytes callData, bytes4 callbackFunction, bytes extraData);

    function answer() external pure returns (uint256) {
        return 42;
    }

    function echo(string[] calldata resource, KeyValue[] calldata params) external pure returns (bytes memory) {
        return abi.encode(resource, params);
    }

    function request(string[] calldata resource, KeyValue[] calldata params)
        external
        pure
        returns (uint16 status, string memory body, KeyValue[] memory headers)
    {
        status = 200;
        body = string.concat("segments:", resource.length > 0 ? resource[0] : "");
        headers = new KeyValue[](params.length + 1);
        headers[0] = KeyValue("content-type", "text/plain");
        for (uint256 i = 0; i < params.length; i++) {
            headers[i + 1] = params[i];
        }
    }

    function lookup(bytes calldata data) external view returns (bytes memory) {
        string[] memory urls = new string[](2);
        urls[0] = "https://gateway.example/{sender}/{data}.json";
        urls[1] = "https://other.example/";
        revert OffchainLookup(address(this), urls, data, this.callback.selector, hex"0102");
    }

    function callback(bytes calldata response, bytes calldata extraData) external pure returns (bytes memory) {
        return bytes.concat(response, extraData);
    }

    function fail() external pure {
        revert("plain failure");
    }
}
