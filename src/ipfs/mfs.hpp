#pragma once
// Typed calls to the IPFS node's mutable file system (MFS), pinning and IPNS name
// resolution, over the node call convention of ipfs.hpp. Every call goes to the node
// of an ipfs::NodeApi (its api_url, through its http_client) and hands back the node's reply
// whatever its status; a transport failure is the client's error unchanged. Callers
// read the reply and word their own errors.

#include "platform/http_client.hpp"
#include "platform/report.hpp"
#include "platform/task.hpp"

#include <string>

namespace tarvion::ipfs {
struct NodeApi;
}

namespace tarvion::ipfs {

/// files/ls of a directory.
Task<Result<http::Response>> ls(const ipfs::NodeApi& node, std::string path);
/// files/stat of a path; with `with_local`, the locally held sizes too.
Task<Result<http::Response>> stat(const ipfs::NodeApi& node, std::string path, bool with_local = false);
/// files/read of a file.
Task<Result<http::Response>> read(const ipfs::NodeApi& node, std::string path);
/// files/mkdir of a directory and its missing parents.
Task<Result<http::Response>> mkdir(const ipfs::NodeApi& node, std::string path);
/// files/cp from a path (an "/ipfs/<cid>" path or an MFS path) to an MFS path, missing
/// parents created.
Task<Result<http::Response>> cp(const ipfs::NodeApi& node, std::string from, std::string to);
/// files/rm of a path; `recursive` removes a directory with its content (forced).
Task<Result<http::Response>> rm(const ipfs::NodeApi& node, std::string path, bool recursive = false);
/// pin/add of a path.
Task<Result<http::Response>> pin_add(const ipfs::NodeApi& node, std::string path);
/// name/resolve of "/ipns/<name>", recursively.
Task<Result<http::Response>> resolve_ipns(const ipfs::NodeApi& node, std::string name);

/// files/write of `content` to a file (created, truncated, missing parents created);
/// the reply must be 2xx. Errors: `failure` over the client's error (not sent / no
/// reply), "`failure` (status <code> <reason>): <body text>".
Task<Status> write(const ipfs::NodeApi& node, std::string path, std::string content, std::string failure);

}  // namespace tarvion::ipfs
