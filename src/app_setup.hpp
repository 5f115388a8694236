#pragma once
// The set-up that runs before the service starts: the certificate authority's file set
// (and, with administrator approval, the system changes it needs).

#include "platform/report.hpp"

#include <filesystem>

namespace tarvion::app_setup {

/// Makes sure a complete, current certificate file set exists under base_dir/certs and
/// that its modes are hardened: an incomplete or outdated set is replaced by a new one
/// (with a new root). Every error reads "Failed to create certificates" outermost.
Status ensure_local_cert_files(const std::filesystem::path& base_dir);

}  // namespace tarvion::app_setup
