// Release resolution and the release fetch.
#include "ravn-core/installed_check/installed_check.hpp"
#include "ravn-engine/engine/engine.hpp"

namespace ravn {

namespace {
StopCheck stop_check(const OperationControl* control) {
  if (control == nullptr) return {};
  return [control] { return control->is_stopped(); };
}

// A request's failure, unless the operation was stopped meanwhile: then the pause or cancel
// the user asked for, whatever the request ended with.
EngineError unless_stopped(EngineError error, const OperationControl* control) {
  if (control != nullptr && control->is_stopped()) return control->stop_error();
  return error;
}
}  // namespace

EngineResult<ReleaseBundle> Engine::fetch_release(const PointerDoc& pointer, const InstalledState* installed,
                                                  const OperationControl* control) const {
  // The installed copy is protected before any traffic.
  std::optional<InstalledView> view;
  if (installed) view.emplace(InstalledView{installed->channel, installed->version, installed->generation});
  if (auto ok = check_against_installed(view, pointer); !ok) return std::unexpected(EngineError(ok.error()));

  // By build id: the pointer decides the build, the channel only travels along.
  auto envelope = client_.fetch_release(pointer.game_id, pointer.build_id, stop_check(control));
  if (!envelope) return std::unexpected(unless_stopped(envelope.error(), control));
  auto bytes = decode_envelope_doc(*envelope);
  if (!bytes) return std::unexpected(EngineError(bytes.error()));
  // The verified manifest takes the decoded buffer over instead of copying it.
  auto manifest =
      verify_manifest_for_pointer(std::move(*bytes), envelope->sig, trust_, pointer.game_id, pointer.build_id,
                                  pointer.manifest_sha256, pointer.manifest_size);
  if (!manifest) return std::unexpected(EngineError(manifest.error()));
  if (auto ok = check_launcher_version(manifest->manifest); !ok) return std::unexpected(ok.error());
  return ReleaseBundle{.game_id = pointer.game_id,
                       .channel = pointer.channel,
                       .manifest = std::move(*manifest),
                       .signature = std::move(envelope->sig),
                       .generation = pointer.generation};
}

EngineResult<ReleaseBundle> Engine::resolve_release(std::string_view game_id, std::string_view channel,
                                                    const InstalledState* installed,
                                                    const OperationControl* control) const {
  if (control != nullptr && control->is_stopped()) return std::unexpected(control->stop_error());
  auto catalog = ravn::fetch_catalog(client_, stop_check(control));
  if (!catalog) return std::unexpected(unless_stopped(catalog.error(), control));
  const CatalogGame* game = nullptr;
  for (const auto& g : catalog->games) {
    if (g.id == game_id) {
      game = &g;
      break;
    }
  }
  if (!game) return std::unexpected(EngineError{EngineError::NotFound{}});
  const CatalogChannel* entry = nullptr;
  for (const auto& c : game->channels) {
    if (c.id == channel) {
      entry = &c;
      break;
    }
  }
  if (!entry || !entry->pointer) return std::unexpected(EngineError{EngineError::NotFound{}});

  auto pointer = verify_document<PointerDoc>(trust_, *entry->pointer, game_id, channel);
  if (!pointer) return std::unexpected(EngineError(pointer.error()));
  // The mark is raised and saved before the offer is compared with the installed copy, so a
  // later refusal leaves it raised.
  if (auto recorded = highwater_->record(DocKey::pointer(game_id, channel), pointer->doc.generation,
                                         pointer->doc.seq, pointer->sha256);
      !recorded) {
    return std::unexpected(EngineError(recorded.error()));
  }
  if (auto saved = highwater_->save(); !saved) return std::unexpected(saved.error());
  return fetch_release(pointer->doc, installed, control);
}

}  // namespace ravn
