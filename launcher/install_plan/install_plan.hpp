// Install planning: what installing a title from a channel into a folder would take, asked
// by the page before it admits the install. Nothing is installed, queued or written into
// the folder; the only lasting effect is the pointer's high-water mark that resolving the
// release records.
//
//   auto plan = plan_install(*launcher, "sample", "stable", std::nullopt);
//   // plan->root: <libraryDir>/sample, normalised; plan->required_bytes: the release's size
//   serialize_install_plan(*plan);
//   // {"root":"/home/u/Games/sample","requiredBytes":1024,"availableBytes":52428800,"existingInstall":false}
//
// The game and channel ids must have passed the identifier check (the command does it).
// The folder probe, the release and the space query come from the launcher's engine.
//
// Refusals, in the order they are tested; the first one ends the request, and none leaves
// anything behind:
//   the folder is not UTF-8                      invalid "The folder name isn't valid text."
//   the folder breaks an install-folder rule     unsafe_location "unsafe install location: {rule}"
//   the folder cannot be examined                the engine error's code and user message
//   game or channel not in the accepted catalog  not_found "This channel isn't available."
//   the channel has no current release           no_release "Nothing has been released on this
//                                                channel yet." (no request is made)
//   installed.json, the journal path or the folder listing cannot be read
//                                                io "A file couldn't be read or written. ..."
//   the folder holds another title               wrong_game (the engine's text naming that title)
//   the blocking worker failed                   integrity, "downloaded data failed verification:
//                                                worker panicked: {why}"
//   resolving the release failed (catalog request, pointer checks, high-water save, the
//   manifest request and its checks, launcher too old)
//                                                the engine error's code and user message
//   the free-space query failed                  the engine error's code and user message
//
// The folder: `root` when given, else the settings' library folder with the game id as one
// more component; the install-folder rules are the ones admission applies (the launcher's
// own folders, its default library, the other titles' folders). The reply carries the
// folder in the normalised form the rules return, which admission accepts unchanged.
// "requiredBytes" is the release's whole size also when the folder already holds files, and
// is not compared with "availableBytes": the install checks space when it stages.
//
// Locks: the state lock is taken twice, for in-memory reads only (the folder and its rules,
// then the catalog), never across file work, the network or the space query. The request
// takes no install lock and may run while the title has an operation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

struct InstallPlan {
  std::filesystem::path root;  // normalised; always UTF-8
  std::uint64_t required_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool existing_install = false;  // the folder holds an install of this title

  friend bool operator==(const InstallPlan&, const InstallPlan&) = default;
};

// {"root", "requiredBytes", "availableBytes", "existingInstall"}, in that order.
nlohmann::ordered_json serialize_install_plan(const InstallPlan& plan);

// Plans the install (see above). Blocks on the folder probe, the network and the space
// query; call it from a task thread, never with the state lock held.
std::expected<InstallPlan, CommandError> plan_install(Launcher& launcher, std::string_view game_id,
                                                      std::string_view channel,
                                                      const std::optional<std::string>& root);

}  // namespace ravn::launcher
