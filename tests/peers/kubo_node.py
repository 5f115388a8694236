#!/usr/bin/env python3
"""A small IPFS node for the test suite that speaks Kubo's HTTP RPC wire format.

It keeps an in-memory mutable file system (MFS) and block store, gives content real
CIDs (CIDv1 in base32: raw leaves, dag-pb/UnixFS files and directories, sha2-256),
and serves that content through a gateway in path form (/ipfs/<cid>/...) and in
subdomain form (Host: <cid>.ipfs.localhost:<port>).

Modes:
  kubo_node.py serve [--api-port N] [--gateway-port N] [--version V] [--offline]
      Listens on 127.0.0.1 (port 0 = any free port) and prints one JSON line with the
      bound ports on standard output, then serves until SIGTERM/SIGINT.
  kubo_node.py cli ARGS...
      Answers as the node program itself (used by the launcher script fake-ipfs):
      `version [--number]`, `init`, `daemon [--offline]` with IPFS_PATH naming the
      repository. The daemon takes its API and gateway addresses from the repository
      config.

Test-only endpoints on the API port (GET or POST):
  /test/log              JSON list of every request seen so far (API and gateway)
  /test/log/clear        forgets the log
  /test/fail?cmd=files/stat[&arg=PATH][&status=500][&message=M | &body=B]
            [&content_type=T][&count=1][&delay_ms=0][&drop=1]
                         the next `count` matching calls (0: all of them) get that reply
                         (`message` gives Kubo's error object, `body` a raw body, `drop`
                         closes the connection without a reply); cmd "gateway" matches
                         gateway requests, `arg` then matches the request path
  /test/faults/clear     removes every fault
  /test/add              body {"files": {"a/b.txt": "text", ...}} or {"file": "text"};
                         optional "encoding": "base64"; stores the content, answers
                         {"Cid": "..."} without touching the MFS
  /test/ipns?name=N&path=/ipfs/CID    publishes an IPNS record (path empty: removes it)
  /test/state            {"offline", "pins", "provided", "mfs", "version", ...}
"""

import base64
import hashlib
import json
import mimetypes
import os
import secrets
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_VERSION = "0.41.0"

# --------------------------------------------------------------------------------------
# Multiformats: varints, multibase (base32, base58btc), multihash, CID
# --------------------------------------------------------------------------------------

CODEC_RAW = 0x55
CODEC_DAG_PB = 0x70
CODEC_DAG_CBOR = 0x71
CODEC_LIBP2P_KEY = 0x72
CODEC_NAMES = {"raw": CODEC_RAW, "dag-pb": CODEC_DAG_PB, "dag-cbor": CODEC_DAG_CBOR,
               "libp2p-key": CODEC_LIBP2P_KEY}
MH_IDENTITY = 0x00
MH_SHA2_256 = 0x12
MH_NAMES = {"identity": MH_IDENTITY, "sha2-256": MH_SHA2_256}
IDENTITY_MAX = 128
CHUNK_SIZE = 262144
MAX_LINKS = 174

B58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def read_varint(data, i):
    shift = 0
    value = 0
    while True:
        if i >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, i
        shift += 7


def b32encode(data):
    return base64.b32encode(data).decode("ascii").lower().rstrip("=")


def b32decode(text):
    text = text.upper()
    return base64.b32decode(text + "=" * (-len(text) % 8))


def b58encode(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58_ALPHABET[r] + out
    zeros = len(data) - len(data.lstrip(b"\0"))
    return "1" * zeros + out


def b58decode(text):
    n = 0
    for ch in text:
        idx = B58_ALPHABET.find(ch)
        if idx < 0:
            raise ValueError("invalid base58 character")
        n = n * 58 + idx
    body = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    zeros = len(text) - len(text.lstrip("1"))
    return b"\0" * zeros + body


def multihash(code, digest):
    return varint(code) + varint(len(digest)) + digest


def sha256_mh(data):
    return multihash(MH_SHA2_256, hashlib.sha256(data).digest())


class Cid:
    __slots__ = ("version", "codec", "mh")

    def __init__(self, version, codec, mh):
        self.version = version
        self.codec = codec
        self.mh = mh

    def to_bytes(self):
        if self.version == 0:
            return self.mh
        return varint(1) + varint(self.codec) + self.mh

    def __str__(self):
        if self.version == 0:
            return b58encode(self.mh)
        return "b" + b32encode(self.to_bytes())

    def v1(self):
        return Cid(1, self.codec, self.mh)

    def key(self):
        """Canonical text (CIDv1 base32) under which the object store keeps it."""
        return str(self.v1())

    def digest(self):
        code, i = read_varint(self.mh, 0)
        length, i = read_varint(self.mh, i)
        return code, self.mh[i:i + length]

    @staticmethod
    def parse(text):
        if not text:
            raise ValueError("empty CID")
        if len(text) == 46 and text.startswith("Qm"):
            mh = b58decode(text)
            if len(mh) != 34 or mh[0] != MH_SHA2_256 or mh[1] != 32:
                raise ValueError("invalid CIDv0")
            return Cid(0, CODEC_DAG_PB, mh)
        prefix, rest = text[0], text[1:]
        if prefix in "bB":
            if prefix == "b" and rest != rest.lower() or prefix == "B" and rest != rest.upper():
                raise ValueError("mixed case base32")
            try:
                raw = b32decode(rest)
            except Exception:
                raise ValueError("invalid base32")
        elif prefix == "z":
            raw = b58decode(rest)
        elif prefix == "f":
            raw = bytes.fromhex(rest)
        else:
            raise ValueError("unknown multibase prefix")
        version, i = read_varint(raw, 0)
        if version != 1:
            raise ValueError("unsupported CID version")
        codec, i = read_varint(raw, i)
        mh = raw[i:]
        _, j = read_varint(mh, 0)
        length, j = read_varint(mh, j)
        if len(mh) != j + length:
            raise ValueError("multihash length mismatch")
        return Cid(1, codec, mh)


# --------------------------------------------------------------------------------------
# dag-pb and UnixFS encoding (protobuf written by hand)
# --------------------------------------------------------------------------------------

UNIXFS_RAW, UNIXFS_DIRECTORY, UNIXFS_FILE = 0, 1, 2


def pb_bytes(field, data):
    return varint(field << 3 | 2) + varint(len(data)) + data


def pb_uint(field, n):
    return varint(field << 3) + varint(n)


def unixfs_data(kind, filesize=None, blocksizes=()):
    out = pb_uint(1, kind)
    if filesize is not None:
        out += pb_uint(3, filesize)
    for size in blocksizes:
        out += pb_uint(4, size)
    return out


def pb_node(links, data):
    """PBNode: Links (field 2) first, then Data (field 1), as the canonical form wants."""
    out = b""
    for cid_bytes, name, tsize in links:
        link = pb_bytes(1, cid_bytes) + pb_bytes(2, name.encode("utf-8")) + pb_uint(3, tsize)
        out += pb_bytes(2, link)
    return out + pb_bytes(1, data)


class Obj:
    """An immutable UnixFS object: a file or a directory, known by its CID."""

    __slots__ = ("kind", "cid", "data", "entries", "size", "cumulative", "blocks")

    def __init__(self, kind, cid, data=b"", entries=None, size=0, cumulative=0, blocks=0):
        self.kind = kind          # "file" or "dir"
        self.cid = cid
        self.data = data          # whole content of a file
        self.entries = entries    # dir: {name: Obj}
        self.size = size          # UnixFS file size (0 for a directory)
        self.cumulative = cumulative  # bytes of every block of the DAG
        self.blocks = blocks      # links of the root block


class Store:
    """Every object and block the node holds, keyed by canonical CID text."""

    def __init__(self):
        self.objects = {}
        self.blocks = {}

    def put_block(self, cid, block):
        self.blocks[cid.key()] = block

    def add(self, obj):
        self.objects[obj.cid.key()] = obj
        return obj

    def get(self, cid):
        return self.objects.get(cid.key())

    def raw_leaf(self, data):
        cid = Cid(1, CODEC_RAW, sha256_mh(data))
        self.put_block(cid, data)
        return self.add(Obj("file", cid, data=data, size=len(data), cumulative=len(data)))

    def make_file(self, data):
        """Balanced DAG of 256 KiB raw leaves, at most 174 links per node."""
        chunks = [data[i:i + CHUNK_SIZE] for i in range(0, len(data), CHUNK_SIZE)] or [b""]
        leaves = iter(chunks)
        remaining = [len(chunks)]

        def next_leaf():
            remaining[0] -= 1
            return self.raw_leaf(next(leaves))

        def internal(children):
            links = [(c.cid.to_bytes(), "", c.cumulative) for c in children]
            sizes = [c.size for c in children]
            filesize = sum(sizes)
            block = pb_node(links, unixfs_data(UNIXFS_FILE, filesize, sizes))
            cid = Cid(1, CODEC_DAG_PB, sha256_mh(block))
            self.put_block(cid, block)
            content = b"".join(c.data for c in children)
            return Obj("file", cid, data=content, size=filesize,
                       cumulative=len(block) + sum(c.cumulative for c in children),
                       blocks=len(children))

        def fill(first, depth):
            children = [first] if first is not None else []
            while len(children) < MAX_LINKS and remaining[0] > 0:
                children.append(next_leaf() if depth == 1 else fill(None, depth - 1))
            return self.add(internal(children))

        root = next_leaf()
        depth = 1
        while remaining[0] > 0:
            root = fill(root, depth)
            depth += 1
        return root

    def make_dir(self, entries):
        ordered = sorted(entries.items(), key=lambda kv: kv[0].encode("utf-8"))
        links = [(o.cid.to_bytes(), name, o.cumulative) for name, o in ordered]
        block = pb_node(links, unixfs_data(UNIXFS_DIRECTORY))
        cid = Cid(1, CODEC_DAG_PB, sha256_mh(block))
        self.put_block(cid, block)
        return self.add(Obj("dir", cid, entries=dict(ordered), size=0,
                            cumulative=len(block) + sum(o.cumulative for _, o in ordered),
                            blocks=len(links)))

    def make_tree(self, files):
        """files: {"a/b.txt": bytes}; returns the root directory."""
        tree = {}
        for path, data in files.items():
            parts = [p for p in path.split("/") if p]
            if not parts:
                raise ValueError("empty file path")
            node = tree
            for part in parts[:-1]:
                node = node.setdefault(part, {})
                if not isinstance(node, dict):
                    raise ValueError("file used as directory: " + path)
            node[parts[-1]] = data

        def build(node):
            return self.make_dir({name: build(child) if isinstance(child, dict)
                                  else self.make_file(child) for name, child in node.items()})

        return build(tree)


# --------------------------------------------------------------------------------------
# Node state: MFS, pins, IPNS, config, request log, faults
# --------------------------------------------------------------------------------------


class ApiError(Exception):
    def __init__(self, message, status=500, code=0):
        super().__init__(message)
        self.message = message
        self.status = status
        self.code = code


def not_exist():
    return ApiError("file does not exist")


def split_mfs_path(path):
    if not path.startswith("/"):
        raise ApiError("paths must start with a leading slash")
    parts = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if parts:
                parts.pop()
            continue
        parts.append(part)
    return parts


class Node:
    def __init__(self, version, offline, api_port, gateway_port, config):
        self.lock = threading.RLock()
        self.store = Store()
        self.root = self.store.make_dir({})
        self.version = version
        self.offline = offline
        self.pins = []
        self.provided = []
        self.ipns = {}
        self.log = []
        self.faults = []
        self.api_port = api_port
        self.gateway_port = gateway_port
        self.config = config
        self.webui = self.store.make_tree({
            "index.html": b"<!doctype html><title>IPFS Web UI</title><h1>IPFS Web UI</h1>\n"})

    # ---- MFS ----------------------------------------------------------------------

    def lookup(self, path):
        node = self.root
        for part in split_mfs_path(path):
            if node.kind != "dir" or part not in node.entries:
                return None
            node = node.entries[part]
        return node

    def replace(self, parts, obj, parents=False):
        """Puts obj (None: removes) at parts, rebuilding every directory above it."""

        def rebuild(directory, rest):
            name = rest[0]
            entries = dict(directory.entries)
            if len(rest) == 1:
                if obj is None:
                    entries.pop(name, None)
                else:
                    entries[name] = obj
            else:
                child = entries.get(name)
                if child is None:
                    if not parents:
                        raise not_exist()
                    child = self.store.make_dir({})
                elif child.kind != "dir":
                    raise ApiError("%s is not a directory" % name)
                entries[name] = rebuild(child, rest[1:])
            return self.store.make_dir(entries)

        if not parts:
            raise ApiError("cannot replace the root")
        self.root = rebuild(self.root, parts)

    def resolve_source(self, text):
        """An /ipfs/<cid>[/path] or /ipns/<name>[/path] text, or an MFS path."""
        if text.startswith("/ipfs/") or text.startswith("/ipns/"):
            return self.resolve_content_path(text)
        obj = self.lookup(text)
        if obj is None:
            raise ApiError("cp: cannot get node from path %s: file does not exist" % text)
        return obj

    def resolve_content_path(self, text):
        parts = [p for p in text.split("/") if p]
        if len(parts) < 2:
            raise ApiError("invalid path %r: path does not have enough components" % text)
        namespace, first, rest = parts[0], parts[1], parts[2:]
        if namespace == "ipns":
            target = self.ipns.get(first)
            if target is None:
                raise ApiError("could not resolve name")
            return self.resolve_content_path(target + ("/" + "/".join(rest) if rest else ""))
        try:
            cid = Cid.parse(first)
        except ValueError as e:
            raise ApiError("invalid path %r: invalid cid: %s" % (text, e))
        obj = self.store.get(cid)
        if obj is None:
            raise ApiError("block was not found locally (offline): ipld: could not find %s" % cid)
        for part in rest:
            if obj.kind != "dir" or part not in obj.entries:
                raise ApiError("no link named %r under %s" % (part, obj.cid))
            obj = obj.entries[part]
        return obj

    def mfs_tree(self, obj=None):
        obj = obj or self.root
        if obj.kind == "file":
            return {"cid": str(obj.cid), "size": obj.size}
        return {"cid": str(obj.cid), "entries": {n: self.mfs_tree(o) for n, o in obj.entries.items()}}


# --------------------------------------------------------------------------------------
# Request parsing helpers
# --------------------------------------------------------------------------------------


def parse_header_params(value):
    """'form-data; name="data"; filename="x"' -> ("form-data", {"name": "data", ...})."""
    items = []
    current = ""
    quoted = False
    escaped = False
    for ch in value:
        if escaped:
            current += ch
            escaped = False
        elif ch == "\\" and quoted:
            current += ch
            escaped = True
        elif ch == '"':
            quoted = not quoted
            current += ch
        elif ch == ";" and not quoted:
            items.append(current)
            current = ""
        else:
            current += ch
    items.append(current)
    main = items[0].strip().lower()
    params = {}
    for item in items[1:]:
        if "=" not in item:
            continue
        k, v = item.split("=", 1)
        k = k.strip().lower()
        v = v.strip()
        if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
            v = v[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        if k == "filename*" and "''" in v:
            v = urllib.parse.unquote(v.split("''", 1)[1])
            k = "filename"
        params[k] = v
    return main, params


def parse_multipart(content_type, body):
    main, params = parse_header_params(content_type or "")
    if not main.startswith("multipart/") or "boundary" not in params:
        return None
    delimiter = b"--" + params["boundary"].encode("latin-1")
    parts = []
    segments = body.split(delimiter)
    for segment in segments[1:]:
        if segment.startswith(b"--"):
            break
        if segment.startswith(b"\r\n"):
            segment = segment[2:]
        if segment.endswith(b"\r\n"):
            segment = segment[:-2]
        head, sep, data = segment.partition(b"\r\n\r\n")
        if not sep:
            continue
        headers = []
        for line in head.decode("latin-1").split("\r\n"):
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append((k.strip(), v.strip()))
        name = filename = ctype = None
        for k, v in headers:
            if k.lower() == "content-disposition":
                _, p = parse_header_params(v)
                name = p.get("name")
                filename = p.get("filename")
            elif k.lower() == "content-type":
                ctype = v
        parts.append({"name": name, "filename": filename, "content_type": ctype,
                      "headers": headers, "data": data})
    return parts


def truthy(value):
    return value is not None and value.lower() in ("", "true", "1", "yes")


def flag(query, *names):
    for name in names:
        if name in query:
            return truthy(query[name][-1])
    return False


def text_of(data):
    return data.decode("utf-8", "replace")


def kubo_error(message, code=0):
    return json.dumps({"Message": message, "Code": code, "Type": "error"}, separators=(",", ":")).encode()


def ip4_tcp(addr):
    """'/ip4/127.0.0.1/tcp/5001' -> ("127.0.0.1", 5001)."""
    if isinstance(addr, list):
        addr = addr[0] if addr else ""
    parts = str(addr).split("/")
    if len(parts) < 5 or parts[1] not in ("ip4", "ip6") or parts[3] != "tcp":
        raise ValueError("unsupported multiaddr %r" % addr)
    return parts[2], int(parts[4])


# --------------------------------------------------------------------------------------
# RPC API commands
# --------------------------------------------------------------------------------------


def json_reply(value, status=200):
    return status, "application/json", (json.dumps(value, separators=(",", ":")) + "\n").encode()


def first_arg(req, what="path"):
    if not req.args:
        raise ApiError('argument "%s" is required' % what, status=400, code=1)
    return req.args[0]


def the_part(req):
    if not req.parts:
        raise ApiError("file argument 'data' is required", status=400, code=1)
    return req.parts[0]["data"]


def cmd_version(node, req):
    return json_reply({"Version": node.version, "Commit": "", "Repo": "16",
                       "System": "amd64/linux", "Golang": "go1.25.0"})


def cmd_add(node, req):
    """Stores every file part; one JSON line per part, as the node streams them."""
    if not req.parts:
        raise ApiError("file argument 'path' is required", 400)
    lines = []
    for part in req.parts:
        obj = node.store.make_file(part["data"])
        lines.append(json.dumps({"Name": part["filename"] or str(obj.cid), "Hash": str(obj.cid),
                                 "Size": str(obj.cumulative)}))
    return 200, "application/json", ("\n".join(lines) + "\n").encode("utf-8")


def config_lookup(config, key):
    value = config
    for part in key.split("."):
        if not isinstance(value, dict) or part not in value:
            raise ApiError("failed to get config value: key has no attribute %s" % part)
        value = value[part]
    return value


def cmd_config(node, req):
    key = first_arg(req, "key")
    if len(req.args) >= 2:
        raw = req.args[1]
        if flag(req.query, "json"):
            try:
                value = json.loads(raw)
            except ValueError as e:
                raise ApiError("failed to unmarshal json. %s" % e)
        elif flag(req.query, "bool"):
            value = raw == "true"
        else:
            value = raw
        target = node.config
        parts = key.split(".")
        for part in parts[:-1]:
            target = target.setdefault(part, {})
        target[parts[-1]] = value
        return json_reply({"Key": key, "Value": value})
    return json_reply({"Key": key, "Value": config_lookup(node.config, key)})


def cmd_config_show(node, req):
    shown = json.loads(json.dumps(node.config))
    shown.get("Identity", {}).pop("PrivKey", None)
    return json_reply(shown)


def cmd_block_put(node, req):
    data = the_part(req)
    codec_name = req.query.get("cid-codec", ["raw"])[-1] or "raw"
    mh_name = req.query.get("mhtype", ["sha2-256"])[-1] or "sha2-256"
    if codec_name not in CODEC_NAMES:
        raise ApiError("unknown multicodec %r" % codec_name)
    if mh_name not in MH_NAMES:
        raise ApiError("unrecognized multihash function: %s" % mh_name)
    if mh_name == "identity":
        if len(data) > IDENTITY_MAX:
            raise ApiError("digest too large: identity digest got %d bytes, maximum %d"
                           % (len(data), IDENTITY_MAX))
        mh = multihash(MH_IDENTITY, data)
    else:
        mh = sha256_mh(data)
    cid = Cid(1, CODEC_NAMES[codec_name], mh)
    node.store.put_block(cid, data)
    if cid.codec == CODEC_RAW:
        node.store.add(Obj("file", cid, data=data, size=len(data), cumulative=len(data)))
    if flag(req.query, "pin") and str(cid) not in node.pins:
        node.pins.append(str(cid))
    return json_reply({"Key": str(cid), "Size": len(data)})


def cmd_routing_provide(node, req):
    if node.offline:
        raise ApiError("this command must be run in online mode. Try running 'ipfs daemon' first")
    if not req.args:
        raise ApiError('argument "key" is required', status=400, code=1)
    lines = []
    for arg in req.args:
        try:
            cid = Cid.parse(arg)
        except ValueError as e:
            raise ApiError("invalid cid: %s" % e)
        if cid.key() not in node.store.blocks:
            raise ApiError("block %s not found locally, cannot provide" % cid)
        node.provided.append(str(cid))
        lines.append(json.dumps({"Extra": "", "ID": "", "Responses": None, "Type": 4}))
    return 200, "application/json", ("\n".join(lines) + "\n").encode()


def cmd_name_resolve(node, req):
    name = req.args[0] if req.args else ""
    key = name[len("/ipns/"):] if name.startswith("/ipns/") else name
    target = node.ipns.get(key)
    if target is None:
        raise ApiError("could not resolve name")
    return json_reply({"Path": target})


def cmd_files_ls(node, req):
    path = req.args[0] if req.args else "/"
    obj = node.lookup(path)
    if obj is None:
        raise not_exist()
    long = flag(req.query, "long", "l")

    def entry(name, o):
        if long:
            return {"Name": name, "Type": 1 if o.kind == "dir" else 0,
                    "Size": o.size, "Hash": str(o.cid)}
        return {"Name": name, "Type": 0, "Size": 0, "Hash": ""}

    if obj.kind == "file":
        parts = split_mfs_path(path)
        entries = [entry(parts[-1] if parts else "", obj)]
    else:
        # The JSON reply lists a directory in its link order (ascending bytes);
        # "-U" only matters for the text encoder.
        entries = [entry(n, o) for n, o in obj.entries.items()] or None
    return json_reply({"Entries": entries})


def stat_of(obj, with_local):
    out = {"Hash": str(obj.cid), "Size": obj.size, "CumulativeSize": obj.cumulative,
           "Blocks": obj.blocks, "Type": "directory" if obj.kind == "dir" else "file"}
    if with_local:
        out.update({"WithLocality": True, "Local": True, "SizeLocal": obj.cumulative})
    return out


def cmd_files_stat(node, req):
    path = first_arg(req)
    obj = node.lookup(path)
    if obj is None:
        raise not_exist()
    return json_reply(stat_of(obj, flag(req.query, "with-local")))


def cmd_files_read(node, req):
    path = first_arg(req)
    obj = node.lookup(path)
    if obj is None:
        raise not_exist()
    if obj.kind != "file":
        raise ApiError("%s was not a file" % path)
    data = obj.data
    offset = int(req.query.get("offset", ["0"])[-1] or 0)
    data = data[offset:]
    if "count" in req.query:
        data = data[:int(req.query["count"][-1])]
    return 200, "text/plain", data


def cmd_files_write(node, req):
    path = first_arg(req)
    data = the_part(req)
    parts = split_mfs_path(path)
    if not parts:
        raise ApiError("cannot write to the root")
    create = flag(req.query, "create", "e")
    parents = flag(req.query, "parents", "p")
    truncate = flag(req.query, "truncate", "t")
    offset = int(req.query.get("offset", ["0"])[-1] or 0)
    if "count" in req.query:
        data = data[:int(req.query["count"][-1])]
    parent = node.lookup("/" + "/".join(parts[:-1]))
    if parent is None and not parents:
        raise not_exist()
    if parent is not None and parent.kind != "dir":
        raise ApiError("%s is not a directory" % "/".join(parts[:-1]))
    existing = parent.entries.get(parts[-1]) if parent is not None else None
    if existing is None and not create:
        raise not_exist()
    if existing is not None and existing.kind != "file":
        raise ApiError("%s was not a file" % path)
    old = b"" if existing is None or truncate else existing.data
    if offset > len(old):
        old = old + b"\0" * (offset - len(old))
    content = old[:offset] + data + old[offset + len(data):]
    node.replace(parts, node.store.make_file(content), parents=True)
    return 200, "text/plain", b""


def cmd_files_mkdir(node, req):
    path = first_arg(req)
    parts = split_mfs_path(path)
    parents = flag(req.query, "parents", "p")
    if not parts:
        if parents:
            return 200, "text/plain", b""
        raise ApiError("cannot create directory '/': Already exists")
    existing = node.lookup(path)
    if existing is not None:
        if parents and existing.kind == "dir":
            return 200, "text/plain", b""
        raise ApiError("file already exists")
    parent = node.lookup("/" + "/".join(parts[:-1]))
    if parent is None and not parents:
        raise not_exist()
    if parent is not None and parent.kind != "dir":
        raise ApiError("%s is not a directory" % "/".join(parts[:-1]))
    node.replace(parts, node.store.make_dir({}), parents=True)
    return 200, "text/plain", b""


def cmd_files_rm(node, req):
    first_arg(req)
    recursive = flag(req.query, "recursive", "r")
    force = flag(req.query, "force")
    errors = []
    for path in req.args:
        parts = split_mfs_path(path)
        if not parts:
            errors.append("cannot delete root")
            continue
        obj = node.lookup(path)
        if obj is None:
            if not force:
                errors.append("%s: file does not exist" % path)
            continue
        if obj.kind == "dir" and not (recursive or force):
            errors.append("%s is a directory, use -r to remove directories" % path)
            continue
        node.replace(parts, None)
    if errors:
        raise ApiError("\n".join(errors))
    return 200, "text/plain", b""


def cmd_files_cp(node, req):
    if len(req.args) < 2:
        raise ApiError('argument "dest" is required', status=400, code=1)
    source, dest = req.args[0], req.args[1]
    obj = node.resolve_source(source)
    parts = split_mfs_path(dest)
    if not parts:
        raise ApiError("cp: cannot put node in path /: root already exists")
    parents = flag(req.query, "parents", "p")
    parent = node.lookup("/" + "/".join(parts[:-1]))
    if parent is None and not parents:
        raise ApiError("cp: cannot get parent directory of %s: file does not exist" % dest)
    if parent is not None and parent.kind != "dir":
        raise ApiError("cp: cannot put node in path %s: not a directory" % dest)
    if parent is not None and parts[-1] in parent.entries:
        raise ApiError("cp: cannot put node in path %s: directory already has entry by that name"
                       % dest)
    node.replace(parts, obj, parents=True)
    return 200, "text/plain", b""


def cmd_files_flush(node, req):
    path = req.args[0] if req.args else "/"
    obj = node.lookup(path)
    if obj is None:
        raise not_exist()
    return json_reply({"Cid": str(obj.cid)})


def cmd_pin_add(node, req):
    first_arg(req)
    pinned = []
    for arg in req.args:
        path = arg if arg.startswith("/ip") else "/ipfs/" + arg
        obj = node.resolve_content_path(path)
        cid = str(obj.cid)
        if cid not in node.pins:
            node.pins.append(cid)
        pinned.append(cid)
    return json_reply({"Pins": pinned})


def cmd_pin_ls(node, req):
    return json_reply({"Keys": {cid: {"Type": "recursive"} for cid in node.pins}})


def cmd_id(node, req):
    return json_reply({"ID": node.config.get("Identity", {}).get("PeerID", ""),
                       "AgentVersion": "kubo/%s/" % node.version, "Addresses": None,
                       "Protocols": None, "PublicKey": ""})


COMMANDS = {
    "version": cmd_version,
    "add": cmd_add,
    "config": cmd_config,
    "config/show": cmd_config_show,
    "block/put": cmd_block_put,
    "routing/provide": cmd_routing_provide,
    "name/resolve": cmd_name_resolve,
    "files/ls": cmd_files_ls,
    "files/stat": cmd_files_stat,
    "files/read": cmd_files_read,
    "files/write": cmd_files_write,
    "files/mkdir": cmd_files_mkdir,
    "files/rm": cmd_files_rm,
    "files/cp": cmd_files_cp,
    "files/flush": cmd_files_flush,
    "pin/add": cmd_pin_add,
    "pin/ls": cmd_pin_ls,
    "id": cmd_id,
}


# --------------------------------------------------------------------------------------
# Test-only endpoints
# --------------------------------------------------------------------------------------


def test_endpoint(node, name, req):
    q = {k: v[-1] for k, v in req.query.items()}
    if name == "log":
        return json_reply(node.log)
    if name == "log/clear":
        node.log.clear()
        return json_reply({})
    if name == "fail":
        if "cmd" not in q:
            return json_reply({"error": "cmd is required"}, 400)
        node.faults.append({
            "cmd": q["cmd"], "arg": q.get("arg"), "status": int(q.get("status", "500")),
            "message": q.get("message"), "body": q.get("body"),
            "content_type": q.get("content_type"), "count": int(q.get("count", "1")),
            "delay_ms": int(q.get("delay_ms", "0")), "drop": truthy(q.get("drop"))})
        return json_reply({})
    if name == "faults/clear":
        node.faults.clear()
        return json_reply({})
    if name == "add":
        spec = json.loads(req.body or b"{}")
        decode = (lambda s: base64.b64decode(s)) if spec.get("encoding") == "base64" \
            else (lambda s: s.encode("utf-8"))
        if "file" in spec:
            obj = node.store.make_file(decode(spec["file"]))
        else:
            obj = node.store.make_tree({k: decode(v) for k, v in spec.get("files", {}).items()})
        return json_reply({"Cid": str(obj.cid)})
    if name == "ipns":
        if q.get("path"):
            node.ipns[q["name"]] = q["path"]
        else:
            node.ipns.pop(q.get("name", ""), None)
        return json_reply({})
    if name == "state":
        return json_reply({"offline": node.offline, "pins": node.pins, "provided": node.provided,
                           "ipns": node.ipns, "version": node.version,
                           "api_port": node.api_port, "gateway_port": node.gateway_port,
                           "root": str(node.root.cid), "mfs": node.mfs_tree(),
                           "pid": os.getpid()})
    return json_reply({"error": "unknown test endpoint"}, 404)


# --------------------------------------------------------------------------------------
# Gateway
# --------------------------------------------------------------------------------------

IMMUTABLE = "public, max-age=29030400, immutable"


def guess_type(name, data):
    ctype, _ = mimetypes.guess_type(name) if name else (None, None)
    if ctype:
        if ctype.startswith("text/") or ctype in ("application/javascript", "application/json"):
            ctype += "; charset=utf-8"
        return ctype
    head = data[:512]
    if head.lstrip().lower().startswith((b"<!doctype html", b"<html")):
        return "text/html; charset=utf-8"
    try:
        head.decode("utf-8")
        return "text/plain; charset=utf-8"
    except UnicodeDecodeError:
        return "application/octet-stream"


def directory_listing(path, obj):
    rows = "".join('<li><a href="%s">%s</a></li>' % (urllib.parse.quote(n), n)
                   for n in obj.entries)
    return ("<!doctype html><html><head><title>%s</title></head><body><h1>Index of %s</h1>"
            "<ul>%s</ul></body></html>" % (path, path, rows)).encode("utf-8")


class GatewayAnswer:
    def __init__(self, status, headers=None, body=b""):
        self.status = status
        self.headers = headers or []
        self.body = body


def text_answer(status, text):
    return GatewayAnswer(status, [("Content-Type", "text/plain; charset=utf-8")],
                         (text + "\n").encode("utf-8"))


def gateway_answer(node, host, raw_path, query, port):
    """Resolves one gateway request into an answer (method handling is the caller's)."""
    host = host.lower().split(":")[0] if host else ""
    suffix_q = ("?" + query) if query is not None else ""
    path = urllib.parse.unquote(raw_path)

    for namespace in ("ipfs", "ipns"):
        suffix = "." + namespace + ".localhost"
        if host.endswith(suffix):
            label = host[:-len(suffix)]
            if not label or "." in label:
                return text_answer(400, "invalid subdomain gateway host %r" % host)
            if namespace == "ipfs":
                try:
                    cid = Cid.parse(label)
                except ValueError as e:
                    return text_answer(400, "invalid path \"/ipfs/%s\": %s" % (label, e))
                canonical = str(cid.v1())
                if canonical != label:
                    location = "http://%s.ipfs.localhost:%d%s%s" % (canonical, port, raw_path,
                                                                    suffix_q)
                    return GatewayAnswer(301, [("Location", location)])
                return serve_content(node, "/ipfs/" + label, cid, path, raw_path, suffix_q)
            target = node.ipns.get(label)
            if target is None:
                return text_answer(500, "failed to resolve /ipns/%s: could not resolve name" % label)
            return serve_ipns(node, label, target, path, raw_path, suffix_q)

    parts = raw_path.split("/")
    if len(parts) < 3 or parts[1] not in ("ipfs", "ipns") or not parts[2]:
        if raw_path in ("", "/"):
            return text_answer(404, "404 page not found")
        return text_answer(400, "invalid path %r: not an /ipfs/ or /ipns/ path" % path)
    namespace, root = parts[1], urllib.parse.unquote(parts[2])
    rest_raw = "/" + "/".join(parts[3:]) if len(parts) > 3 else ""
    rest = urllib.parse.unquote(rest_raw)
    if namespace == "ipns":
        target = node.ipns.get(root)
        if target is None:
            return text_answer(500, "failed to resolve /ipns/%s: could not resolve name" % root)
        return serve_ipns(node, root, target, rest or "/", raw_path, suffix_q)
    try:
        cid = Cid.parse(root)
    except ValueError as e:
        return text_answer(400, "invalid path \"/ipfs/%s\": %s" % (root, e))
    if host == "localhost":
        # "localhost" is a subdomain gateway: path requests move to the subdomain form.
        location = "http://%s.ipfs.localhost:%d%s%s" % (cid.key(), port, rest_raw or "/", suffix_q)
        return GatewayAnswer(301, [("Location", location)])
    return serve_content(node, "/ipfs/" + root, cid, rest or "", raw_path, suffix_q)


def serve_ipns(node, name, target, path, raw_path, suffix_q):
    parts = [p for p in target.split("/") if p]
    if len(parts) < 2 or parts[0] != "ipfs":
        return text_answer(500, "failed to resolve /ipns/%s" % name)
    try:
        cid = Cid.parse(parts[1])
    except ValueError:
        return text_answer(500, "failed to resolve /ipns/%s" % name)
    inner = "/" + "/".join(parts[2:]) if len(parts) > 2 else ""
    answer = serve_content(node, "/ipns/" + name, cid, inner + path, raw_path, suffix_q)
    answer.headers = [(k, v) for k, v in answer.headers if k != "Cache-Control"]
    answer.headers.append(("Cache-Control", "public, max-age=60"))
    return answer


def serve_content(node, content_root, cid, path, raw_path, suffix_q):
    obj = node.store.get(cid)
    if obj is None:
        return text_answer(504, "failed to resolve %s: context deadline exceeded" % content_root)
    walked = str(cid)
    for part in [p for p in path.split("/") if p]:
        if obj.kind != "dir" or part not in obj.entries:
            return text_answer(404, "failed to resolve %s%s: no link named \"%s\" under %s"
                               % (content_root, path, part, walked))
        obj = obj.entries[part]
        walked = str(obj.cid)
    common = [("Etag", '"%s"' % obj.cid), ("X-Ipfs-Path", content_root + path),
              ("X-Ipfs-Roots", str(cid)), ("Cache-Control", IMMUTABLE)]
    if obj.kind == "dir":
        if not raw_path.endswith("/"):
            return GatewayAnswer(301, [("Location", raw_path + "/" + suffix_q)])
        index = obj.entries.get("index.html")
        if index is not None and index.kind == "file":
            return GatewayAnswer(200, common + [("Content-Type", "text/html; charset=utf-8")],
                                 index.data)
        return GatewayAnswer(200, common + [("Content-Type", "text/html; charset=utf-8")],
                             directory_listing(content_root + path, obj))
    name = [p for p in path.split("/") if p]
    return GatewayAnswer(200, common + [("Content-Type", guess_type(name[-1] if name else "",
                                                                    obj.data)),
                                        ("Accept-Ranges", "bytes")], obj.data)


def apply_range(answer, range_header):
    if answer.status != 200 or not range_header or not range_header.startswith("bytes="):
        return answer
    spec = range_header[len("bytes="):]
    if "," in spec or "-" not in spec:
        return answer
    start_text, end_text = spec.split("-", 1)
    size = len(answer.body)
    try:
        if start_text == "":
            length = int(end_text)
            start, end = max(size - length, 0), size - 1
        else:
            start = int(start_text)
            end = int(end_text) if end_text else size - 1
    except ValueError:
        return answer
    if start >= size or start > end:
        return GatewayAnswer(416, [("Content-Range", "bytes */%d" % size)])
    end = min(end, size - 1)
    answer.status = 206
    answer.headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
    answer.body = answer.body[start:end + 1]
    return answer


# --------------------------------------------------------------------------------------
# HTTP servers
# --------------------------------------------------------------------------------------


class Request:
    def __init__(self, cmd, query, args, body, parts):
        self.cmd = cmd
        self.query = query
        self.args = args
        self.body = body
        self.parts = parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kubo-test-node"
    node = None
    role = "api"

    def log_message(self, format, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, ctype, body, extra=(), head_only=False):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only and body:
            self.wfile.write(body)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def take_fault(self, cmd, args, path):
        node = self.node
        with node.lock:
            for fault in node.faults:
                if fault["cmd"] != cmd:
                    continue
                if fault["arg"] is not None and fault["arg"] not in args and fault["arg"] != path:
                    continue
                if fault["count"] > 0:
                    fault["count"] -= 1
                    if fault["count"] == 0:
                        node.faults.remove(fault)
                return dict(fault)
        return None

    def answer_fault(self, fault, head_only=False):
        if fault["delay_ms"]:
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault["drop"]:
            self.drop()
            return
        if fault["body"] is not None:
            self.send(fault["status"], fault["content_type"] or "text/plain",
                      fault["body"].encode("utf-8"), head_only=head_only)
        else:
            self.send(fault["status"], fault["content_type"] or "application/json",
                      kubo_error(fault["message"] or "injected failure"), head_only=head_only)

    def record(self, entry):
        with self.node.lock:
            entry["seq"] = len(self.node.log) + 1
            entry["time"] = time.time()
            self.node.log.append(entry)

    def base_entry(self, url, body, parts):
        return {
            "server": self.role, "method": self.command, "target": self.path, "path": url.path,
            "query": urllib.parse.parse_qsl(url.query, keep_blank_values=True),
            "host": self.headers.get("Host", ""), "headers": list(self.headers.items()),
            "body_len": len(body), "body": text_of(body[:65536]),
            "parts": [{"name": p["name"], "filename": p["filename"],
                       "content_type": p["content_type"], "headers": p["headers"],
                       "size": len(p["data"]), "data": text_of(p["data"])} for p in parts or []],
        }

    # ---- dispatch -----------------------------------------------------------------

    def handle_any(self):
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.drop()
            return
        url = urllib.parse.urlsplit(self.path)
        if self.role == "gateway" or not (url.path.startswith("/api/v0/")
                                          or url.path.startswith("/test/")
                                          or url.path.startswith("/webui")):
            return self.handle_gateway(url, body)
        if url.path.startswith("/test/"):
            req = Request(None, urllib.parse.parse_qs(url.query, keep_blank_values=True), [],
                          body, [])
            with self.node.lock:
                status, ctype, payload = test_endpoint(self.node, url.path[len("/test/"):], req)
            return self.send(status, ctype, payload)
        if url.path.startswith("/webui"):
            return self.send(302, "text/plain", b"",
                             [("Location", "/ipfs/%s/" % self.node.webui.cid)])
        return self.handle_api(url, body)

    def origin_allowed(self):
        origin = self.headers.get("Origin")
        referer = self.headers.get("Referer")
        if origin is None and referer is None:
            return True
        with self.node.lock:
            headers = self.node.config.get("API", {}).get("HTTPHeaders", {}) or {}
            allowed = list(headers.get("Access-Control-Allow-Origin", []) or [])
        port = self.node.api_port
        allowed += ["http://127.0.0.1:%d" % port, "http://localhost:%d" % port]
        if origin is not None:
            return "*" in allowed or origin in allowed
        ref = urllib.parse.urlsplit(referer)
        return "*" in allowed or "%s://%s" % (ref.scheme, ref.netloc) in allowed

    def handle_api(self, url, body):
        cmd = url.path[len("/api/v0/"):].strip("/")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        args = query.get("arg", [])
        parts = parse_multipart(self.headers.get("Content-Type"), body) if body else []
        entry = self.base_entry(url, body, parts)
        entry.update({"cmd": cmd, "args": args})
        if self.command == "OPTIONS":
            entry["status"] = 200
            self.record(entry)
            return self.send(200, None, b"", self.cors_headers())
        if self.command != "POST":
            entry["status"] = 405
            self.record(entry)
            return self.send(405, "text/plain; charset=utf-8", b"405 - Method Not Allowed\n")
        fault = self.take_fault(cmd, args, url.path)
        if fault is not None:
            entry["status"] = None if fault["drop"] else fault["status"]
            entry["fault"] = True
            self.record(entry)
            return self.answer_fault(fault)
        if not self.origin_allowed():
            entry["status"] = 403
            self.record(entry)
            return self.send(403, "text/plain; charset=utf-8", b"403 - Forbidden\n")
        handler = COMMANDS.get(cmd)
        if handler is None:
            entry["status"] = 404
            self.record(entry)
            return self.send(404, "text/plain; charset=utf-8", b"404 page not found\n")
        req = Request(cmd, query, args, body, parts or [])
        try:
            with self.node.lock:
                status, ctype, payload = handler(self.node, req)
        except ApiError as e:
            status, ctype, payload = e.status, "application/json", kubo_error(e.message, e.code)
        except Exception as e:  # a fault of the test node itself shows as a Kubo error
            status, ctype, payload = 500, "application/json", kubo_error("internal: %r" % e)
        entry["status"] = status
        self.record(entry)
        self.send(status, ctype, payload, self.cors_headers())

    def cors_headers(self):
        origin = self.headers.get("Origin")
        if origin is None:
            return []
        with self.node.lock:
            headers = self.node.config.get("API", {}).get("HTTPHeaders", {}) or {}
            out = []
            for k, v in headers.items():
                values = v if isinstance(v, list) else [v]
                if k.lower() == "access-control-allow-origin":
                    if origin in values or "*" in values:
                        out.append((k, origin))
                else:
                    out.append((k, ", ".join(str(x) for x in values)))
            return out

    def handle_gateway(self, url, body):
        entry = self.base_entry(url, body, [])
        entry["cmd"] = "gateway"
        head_only = self.command == "HEAD"
        fault = self.take_fault("gateway", [], url.path)
        if fault is not None:
            entry["status"] = None if fault["drop"] else fault["status"]
            entry["fault"] = True
            self.record(entry)
            return self.answer_fault(fault, head_only)
        if self.command not in ("GET", "HEAD", "OPTIONS"):
            entry["status"] = 405
            self.record(entry)
            return self.send(405, "text/plain; charset=utf-8",
                             b"405 - Method Not Allowed\n", [("Allow", "GET, HEAD, OPTIONS")])
        port = self.server.server_address[1]
        query = url.query if "?" in self.path else None
        with self.node.lock:
            answer = gateway_answer(self.node, self.headers.get("Host", ""), url.path, query, port)
        answer = apply_range(answer, self.headers.get("Range"))
        entry["status"] = answer.status
        self.record(entry)
        ctype = None
        extra = []
        for k, v in answer.headers:
            if k == "Content-Type":
                ctype = v
            else:
                extra.append((k, v))
        self.send(answer.status, ctype, answer.body, extra, head_only=head_only)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def get_request(self):
        # As the node program's sockets: an answer's body is not held back (Nagle) until
        # the client acknowledges its header, which costs a delayed ACK (40 ms) per call.
        conn, addr = super().get_request()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn, addr


def make_server(node, role, host, port):
    handler = type("Bound%sHandler" % role.title(), (Handler,), {"node": node, "role": role})
    return Server((host, port), handler)


# --------------------------------------------------------------------------------------
# Repository config (init / daemon)
# --------------------------------------------------------------------------------------


def new_identity():
    public = secrets.token_bytes(32)
    key_pb = pb_uint(1, 1) + pb_bytes(2, public)
    peer_id = b58encode(multihash(MH_IDENTITY, key_pb))
    private = pb_uint(1, 1) + pb_bytes(2, secrets.token_bytes(32) + public)
    return {"PeerID": peer_id, "PrivKey": base64.b64encode(private).decode("ascii")}


def default_config(api_port=5001, gateway_port=8080):
    # Member order as the node program writes it.
    return {
        "Identity": new_identity(),
        "Datastore": {"StorageMax": "10GB", "StorageGCWatermark": 90, "GCPeriod": "1h",
                      "Spec": {"type": "mount", "mounts": []}, "HashOnRead": False,
                      "BloomFilterSize": 0},
        "Addresses": {"Swarm": ["/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1"],
                      "Announce": [], "AppendAnnounce": [], "NoAnnounce": [],
                      "API": "/ip4/127.0.0.1/tcp/%d" % api_port,
                      "Gateway": "/ip4/127.0.0.1/tcp/%d" % gateway_port},
        "Mounts": {"IPFS": "/ipfs", "IPNS": "/ipns", "FuseAllowOther": False},
        "Discovery": {"MDNS": {"Enabled": True}},
        "Routing": {},
        "Ipns": {"RepublishPeriod": "", "RecordLifetime": "", "ResolveCacheSize": 128},
        "Bootstrap": [],
        "Gateway": {"HTTPHeaders": {}, "RootRedirect": "", "NoFetch": False,
                    "PublicGateways": None},
        "API": {"HTTPHeaders": {}},
        "Swarm": {"ConnMgr": {}, "Transports": {"Network": {}, "Security": {}}},
        "Experimental": {},
        "Pubsub": {},
        "Peering": {"Peers": None},
    }


def configured_version():
    self_path = os.environ.get("FAKE_IPFS_SELF")
    if self_path and os.path.isfile(self_path + ".version"):
        with open(self_path + ".version", encoding="utf-8") as f:
            return f.read()
    return os.environ.get("FAKE_IPFS_VERSION")


def note_invocation(argv):
    log_path = os.environ.get("FAKE_IPFS_LOG")
    if not log_path:
        return
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"argv": argv, "ipfs_path": os.environ.get("IPFS_PATH"),
                            "pid": os.getpid(), "time": time.time()}) + "\n")


def repo_path():
    return os.environ.get("IPFS_PATH") or os.path.join(os.path.expanduser("~"), ".ipfs")


def cli(argv):
    note_invocation(argv)
    if not argv:
        sys.stderr.write("Error: a command is required\n")
        return 1
    command = argv[0]
    if command == "version":
        text = configured_version()
        status = int(os.environ.get("FAKE_IPFS_VERSION_EXIT", "0"))
        if text is None:
            text = (DEFAULT_VERSION if "--number" in argv or "-n" in argv
                    else "ipfs version " + DEFAULT_VERSION) + "\n"
        sys.stdout.write(text)
        stderr = os.environ.get("FAKE_IPFS_VERSION_STDERR")
        if stderr:
            sys.stderr.write(stderr)
        return status
    if command == "init":
        failure = os.environ.get("FAKE_IPFS_INIT_FAIL")
        if failure:
            sys.stdout.write("initializing IPFS node at %s\n" % repo_path())
            sys.stderr.write("Error: %s\n" % failure)
            return 1
        repo = repo_path()
        config_path = os.path.join(repo, "config")
        if os.path.exists(config_path):
            sys.stderr.write("Error: ipfs configuration file already exists!\n"
                             "Reinitializing would overwrite your keys.\n")
            return 1
        os.makedirs(repo, exist_ok=True)
        config = default_config()
        fd = os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(config, f, indent=2)
        with open(os.path.join(repo, "version"), "w", encoding="utf-8") as f:
            f.write("16\n")
        os.makedirs(os.path.join(repo, "blocks"), exist_ok=True)
        os.makedirs(os.path.join(repo, "datastore"), exist_ok=True)
        sys.stdout.write("generating ED25519 keypair...done\npeer identity: %s\n"
                         "initializing IPFS node at %s\n" % (config["Identity"]["PeerID"], repo))
        return 0
    if command == "daemon":
        offline = "--offline" in argv[1:]
        repo = repo_path()
        config_path = os.path.join(repo, "config")
        try:
            with open(config_path, encoding="utf-8") as f:
                config = json.load(f)
        except FileNotFoundError:
            sys.stderr.write("Error: no IPFS repo found in %s.\nplease run: 'ipfs init'\n" % repo)
            return 1
        except ValueError as e:
            sys.stderr.write("Error: failure to decode config: %s\n" % e)
            return 1
        try:
            api_host, api_port = ip4_tcp(config.get("Addresses", {}).get("API"))
            gw_host, gw_port = ip4_tcp(config.get("Addresses", {}).get("Gateway"))
        except (ValueError, TypeError) as e:
            sys.stderr.write("Error: %s\n" % e)
            return 1
        version = (configured_version() or DEFAULT_VERSION).strip()
        sys.stdout.write("Initializing daemon...\nKubo version: %s\n" % version)
        if offline:
            sys.stdout.write("Running in offline mode.\n")
        return serve(version, offline, api_host, api_port, gw_host, gw_port, config,
                     announce=False, repo=repo)
    sys.stderr.write("Error: unknown command %r\n" % command)
    return 1


# --------------------------------------------------------------------------------------
# Entry points
# --------------------------------------------------------------------------------------


def serve(version, offline, api_host, api_port, gw_host, gw_port, config, announce=True,
          repo=None):
    node = Node(version, offline, 0, 0, config)
    try:
        api = make_server(node, "api", api_host, api_port)
        gateway = make_server(node, "gateway", gw_host, gw_port)
    except OSError as e:
        sys.stderr.write("Error: serveHTTPApi: listen tcp %s:%d: %s\n" % (api_host, api_port, e))
        return 1
    node.api_port = api.server_address[1]
    node.gateway_port = gateway.server_address[1]
    if "Gateway" not in config.get("Addresses", {}) or announce:
        config.setdefault("Addresses", {})["Gateway"] = "/ip4/127.0.0.1/tcp/%d" % node.gateway_port
    api_file = None
    if repo:
        api_file = os.path.join(repo, "api")
        with open(api_file, "w", encoding="utf-8") as f:
            f.write("/ip4/127.0.0.1/tcp/%d" % node.api_port)

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    for server in (api, gateway):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    if announce:
        print(json.dumps({"api_port": node.api_port, "gateway_port": node.gateway_port,
                          "api_url": "http://127.0.0.1:%d" % node.api_port,
                          "pid": os.getpid()}), flush=True)
    else:
        print("RPC API server listening on /ip4/%s/tcp/%d\nWebUI: http://%s:%d/webui\n"
              "Gateway server listening on /ip4/%s/tcp/%d\nDaemon is ready"
              % (api_host, node.api_port, api_host, node.api_port, gw_host, node.gateway_port),
              flush=True)
    while not stop.wait(0.5):
        pass
    if api_file:
        try:
            os.unlink(api_file)
        except OSError:
            pass
    return 0


def main(argv):
    if len(argv) >= 1 and argv[0] == "cli":
        return cli(argv[1:])
    if not argv or argv[0] != "serve":
        sys.stderr.write(__doc__)
        return 2
    opts = {"--api-port": "0", "--gateway-port": "0", "--version": DEFAULT_VERSION}
    offline = False
    it = iter(argv[1:])
    for arg in it:
        if arg == "--offline":
            offline = True
        elif arg in opts:
            opts[arg] = next(it, "")
        else:
            sys.stderr.write("unknown option %s\n" % arg)
            return 2
    config = default_config()
    return serve(opts["--version"], offline, "127.0.0.1", int(opts["--api-port"]),
                 "127.0.0.1", int(opts["--gateway-port"]), config)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
