#pragma once
// The live configuration: one value shared by the services that read it, behind a
// reader-writer lock.

#include "config/config.hpp"
#include "platform/runtime.hpp"

namespace tarvion::config {

/// The live configuration: written only by the dashboard's settings save.
using ConfigLock = rt::RwLock<AppConfig>;

}  // namespace tarvion::config
