// SPDX-License-Identifier: MIT
// Contracts that serve web3 URL content: an ERC-5219 site that echoes what it was asked,
// an html() page with a settable mode, a page without resolveMode(), one that reverts
// with a chosen reason, and one whose answers are raw bytes chosen by the test.
// Placed with anvil_setCode, so they have no constructors: setters configure them.
pragma solidity ^0.8.20;

struct KeyValue {
    string key;
    string value;
}

/// ERC-5219 mode. request() answers 200 (404 when the first segment is "missing") with a
/// text body naming the segments and parameters it received, one per line, and the
/// headers set with addHeader().
contract EchoSite {
    KeyValue[] private extra;

    function addHeader(string calldata key, string calldata value) external {
        extra.push(KeyValue(key, value));
    }

    function resolveMode() external pure returns (bytes32) {
        return "5219";
    }

    function request(string[] calldata resource, KeyValue[] calldata params)
        external
        view
        returns (uint16 statusCode, string memory body, KeyValue[] memory headers)
    {
        statusCode = 200;
        if (resource.length > 0 && keccak256(bytes(resource[0])) == keccak256("missing")) statusCode = 404;
        body = "resource";
        for (uint256 i = 0; i < resource.length; i++) body = string.concat(body, "\n[", resource[i], "]");
        body = string.concat(body, "\nparams");
        for (uint256 i = 0; i < params.length; i++) {
            body = string.concat(body, "\n[", params[i].key, "]=[", params[i].value, "]");
        }
        headers = new KeyValue[](extra.length);
        for (uint256 i = 0; i < extra.length; i++) headers[i] = extra[i];
    }
}

/// html() with a resolveMode() that answers the stored word, or reverts when told to.
contract HtmlSite {
    bytes32 private mode;
    bool private modeReverts;
    string private page;

    function setMode(bytes32 m, bool reverts) external {
        mode = m;
        modeReverts = reverts;
    }

    function setPage(string calldata p) external {
        page = p;
    }

    function resolveMode() external view returns (bytes32) {
        require(!modeReverts, "no mode");
        return mode;
    }

    function html() external view returns (string memory) {
        return page;
    }
}

/// html() only: the resolveMode() call finds no such function.
contract PlainPage {
    function html() external pure returns (string memory) {
        return "<p>plain page</p>";
    }
}

/// ERC-5219 mode; request() and html() revert with the stored reason.
contract RevertingSite {
    string private reason;

    function setReason(string calldata r) external {
        reason = r;
    }

    function resolveMode() external pure returns (bytes32) {
        return "5219";
    }

    function request(string[] calldata, KeyValue[] calldata) external view returns (uint16, string memory, KeyValue[] memory) {
        revert(reason);
    }

    function html() external view returns (string memory) {
        revert(reason);
    }
}

/// resolveMode() answers the stored word; every other call returns the code of the
/// holder account as it stands (the test places arbitrary bytes there).
contract RawSite {
    bytes32 private mode;
    address private holder;

    function setUp(bytes32 m, address h) external {
        mode = m;
        holder = h;
    }

    function resolveMode() external view returns (bytes32) {
        return mode;
    }

    fallback() external {
        address h = holder;
        assembly {
            let n := extcodesize(h)
            let p := mload(0x40)
            extcodecopy(h, p, 0, n)
            return(p, n)
        }
    }
}
