#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {
namespace {

// A lock that cannot be taken leaves the rollback state unusable: stop the program.
template <class Mutex>
std::unique_lock<Mutex> take(Mutex& mutex) {
  try {
    return std::unique_lock<Mutex>(mutex);
  } catch (const std::system_error&) {
    fatal("highwater lock");
  }
}

}  // namespace

HighWaterStore::HighWaterStore(std::optional<std::filesystem::path> path, HighWater state)
    : path_(std::move(path)), state_(std::move(state)) {}

EngineResult<std::shared_ptr<HighWaterStore>> HighWaterStore::open(std::filesystem::path path) {
  auto bytes = platform::read_file(path, kMaxHighWaterFileBytes);
  if (!bytes) {
    // Only a missing file (or a missing folder above it) is a fresh start. A parent that is
    // a file is also "not found" to the file layer, but it is a broken setup, not a first
    // run: opening empty there would forget every mark once the folder is repaired.
    const platform::IoError& error = bytes.error();
    if (error.kind == platform::IoErrorKind::NotFound && error.os_code != ENOTDIR)
      return std::make_shared<HighWaterStore>(std::move(path));
    return std::unexpected(EngineError::io(path, std::move(bytes.error())));
  }
  auto state = read_highwater(*bytes);
  if (!state)
    return std::unexpected(EngineError::io(path, platform::IoErrorKind::InvalidData, state.error().full()));
  return std::make_shared<HighWaterStore>(std::move(path), std::move(*state));
}

CoreResult<void> HighWaterStore::record(const DocKey& key, std::uint64_t generation, std::uint64_t seq,
                                        const Sha256Hex& sha256) {
  auto lock = take(state_mutex_);
  try {
    return state_.record(key, generation, seq, sha256);
  } catch (...) {
    fatal("highwater lock");
  }
}

HighWater HighWaterStore::snapshot() const {
  auto lock = take(state_mutex_);
  try {
    return state_;
  } catch (...) {
    fatal("highwater lock");
  }
}

void HighWaterStore::set_save_hook(std::function<void(SaveStep)> hook) { save_hook_ = std::move(hook); }

EngineResult<void> HighWaterStore::save() {
  if (!path_) return {};
  // Whole saves are serialised: the copy taken under this lock is the one that lands, and
  // a later save (with a later copy) can only land after it.
  std::unique_lock<std::mutex> saving(save_mutex_, std::try_to_lock);
  if (!saving.owns_lock()) {
    if (save_hook_) save_hook_(SaveStep::WaitingForAnotherSave);
    saving = take(save_mutex_);
  }
  const HighWater copy = snapshot();
  if (save_hook_) save_hook_(SaveStep::Snapshotted);
  return fsx::write_atomic(*path_, highwater_file_text(copy));
}

}  // namespace ravn
