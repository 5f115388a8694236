// libFuzzer target for what the program reads back from disk and from its IPFS node:
// config.json, the checkpoint history, the stored resolution records and access
// records, snapshot names, the node's JSON replies and the node's release archive.
// The first byte picks the reader. Property: nothing crashes, and an archive never
// writes outside the directory it is unpacked into.
#include "chain/checkpoints.hpp"
#include "config/config.hpp"
#include "ipfs/cache.hpp"
#include "ipfs/ipfs.hpp"
#include "names/ens_records.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

// A directory of this process's own, removed at exit.
const stdfs::path& scratch() {
  static const struct Scratch {
    stdfs::path dir = stdfs::temp_directory_path() / ("tarvion-fuzz-" + std::to_string(::getpid()));
    Scratch() { stdfs::create_directories(dir); }
    ~Scratch() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  } scratch;
  return scratch.dir;
}

void archive(std::string_view bytes) {
  const auto root = scratch() / "tree";
  const auto inside = root / "unpacked";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::create_directories(inside);
  (void)tarvion::ipfs::extract_tar_gz(bytes, inside);
  // Nothing may land beside the target directory.
  for (const auto& entry : stdfs::directory_iterator(root))
    if (entry.path() != inside) std::abort();
  stdfs::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: (void)tarvion::config::parse_config(text); break;
    case 1: {
      const auto path = scratch() / "checkpoints.json";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      if (tarvion::chain::load_checkpoint_history(path, 5).size() > 5) std::abort();
      break;
    }
    case 2:
      (void)tarvion::names::parse_resolved_contenthash(text);
      (void)tarvion::names::parse_resolved_contenthash_metadata(text);
      (void)tarvion::ipfs::parse_snapshot_access_metadata(text);
      (void)tarvion::ipfs::parse_snapshot_name(text);
      break;
    case 3: {
      (void)tarvion::ipfs::parse_block_put_response(text);
      (void)tarvion::ipfs::parse_version_response(text);
      const auto json = nlohmann::json::parse(text, nullptr, false);
      if (!json.is_discarded()) (void)tarvion::ipfs::mfs_entry_names(json);
      break;
    }
    default: archive(text); break;
  }
  return 0;
}
