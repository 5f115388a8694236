#pragma once
// The ENSIP-7 contenthash record of an IPFS CID, as fixtures set it on a resolver.

#include "eth/bytes.hpp"
#include "platform/cid.hpp"

#include <stdexcept>
#include <string>

namespace tarvion::test {

/// 0xe3 0x01 and the CID's bytes, with the CID written as version 0 when asked; throws
/// std::runtime_error when `cid_text` is not a CID.
inline eth::Bytes ipfs_contenthash_record(const std::string& cid_text, bool v0 = false) {
  auto cid = cid::parse(cid_text);
  if (!cid) throw std::runtime_error("not a CID: " + cid_text);
  if (v0) cid = cid::Cid{0, cid::codec::kDagPb, cid->hash};
  eth::Bytes record = {0xe3, 0x01};
  const auto bytes = cid->to_bytes();
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}

}  // namespace tarvion::test
