/*
 * Turns each file, pin and name operation into a single HTTP call to the node. Most operations
 * pass a command and its query arguments to a shared helper, which builds the complete URL at once
 * and returns the pending task, leaving the reply's status to the caller. Writing differs: it
 * sends its content as a multipart body and goes through a checking coroutine that reduces the
 * reply to success or failure. No state is kept between calls.
 */
#include "ipfs/mfs.hpp"

#include "ipfs/ipfs.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace tarvion::ipfs {

// The calls are plain functions that build the URL and hand back the node call's task:
// the arguments need not outlive the call, and no initializer list sits in a coroutine
// frame (which GCC 12 cannot compile).

namespace {

// `args` refers to a temporary array in the caller, so it is used up in building the URL before
// the task is returned.
Task<Result<http::Response>> call(const ipfs::NodeApi& node, std::string_view command,
                                  std::initializer_list<ipfs::NodeArg> args) {
  return ipfs::post_node(*node.http_client, ipfs::node_url(node.api_url, command, args));
}

// As a coroutine it keeps the URL, parts and message in its own frame until the reply arrives;
// `client` must outlive the task. The same message serves for a failed transport and for a refused
// reply.
Task<Status> send_checked(const http::Client& client, std::string url, std::vector<http::MultipartPart> parts,
                          std::string failure) {
  CO_TRY_VOID(co_await ipfs::post_node_checked(client, std::move(url), std::move(parts), failure, failure));
  co_return Status{};
}

}  // namespace

Task<Result<http::Response>> ls(const ipfs::NodeApi& node, std::string path) {
  return call(node, "files/ls", {{"arg", path}});
}

Task<Result<http::Response>> stat(const ipfs::NodeApi& node, std::string path, bool with_local) {
  if (with_local) return call(node, "files/stat", {{"arg", path}, {"with-local", "true"}});
  return call(node, "files/stat", {{"arg", path}});
}

Task<Result<http::Response>> read(const ipfs::NodeApi& node, std::string path) {
  return call(node, "files/read", {{"arg", path}});
}

Task<Result<http::Response>> mkdir(const ipfs::NodeApi& node, std::string path) {
  return call(node, "files/mkdir", {{"arg", path}, {"parents", "true"}});
}

Task<Result<http::Response>> cp(const ipfs::NodeApi& node, std::string from, std::string to) {
  // The repeated "arg" is positional: the source must come before the destination.
  return call(node, "files/cp", {{"arg", from}, {"arg", to}, {"parents", "true"}});
}

Task<Result<http::Response>> rm(const ipfs::NodeApi& node, std::string path, bool recursive) {
  // Force is sent only along with recursive; a plain removal sends neither.
  if (recursive) return call(node, "files/rm", {{"arg", path}, {"recursive", "true"}, {"force", "true"}});
  return call(node, "files/rm", {{"arg", path}});
}

Task<Result<http::Response>> pin_add(const ipfs::NodeApi& node, std::string path) {
  return call(node, "pin/add", {{"arg", path}});
}

Task<Result<http::Response>> resolve_ipns(const ipfs::NodeApi& node, std::string name) {
  return call(node, "name/resolve", {{"arg", "/ipns/" + name}, {"recursive", "true"}});
}

Task<Status> write(const ipfs::NodeApi& node, std::string path, std::string content, std::string failure) {
  std::vector<http::MultipartPart> parts;
  parts.push_back(ipfs::data_part(std::move(content)));
  // Truncating matters when the new content is shorter: writing 3 bytes over a 10-byte file leaves
  // 3 bytes, not 3 new ones followed by 7 old ones.
  std::string url = ipfs::node_url(node.api_url, "files/write",
                                   {{"arg", path}, {"create", "true"}, {"truncate", "true"}, {"parents", "true"}});
  return send_checked(*node.http_client, std::move(url), std::move(parts), std::move(failure));
}

}  // namespace tarvion::ipfs
