#include "ravn-engine/folders/install_root_rules.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemVariables[] = {"WINDIR", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432",
                                            "ProgramData"};
constexpr const char* kUserVariables[] = {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "PUBLIC"};
constexpr const char* kLinuxSystemFolders[] = {"/usr",  "/etc", "/bin",  "/sbin", "/lib",
                                               "/boot", "/dev", "/proc", "/sys",  "/var"};

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

bool is_bare_root(const fs::path& p) { return p.has_root_path() && p.relative_path().empty(); }

std::unexpected<EngineError> refuse(std::string text) {
  return std::unexpected(EngineError::unsafe_location(std::move(text)));
}

}  // namespace

fs::path resolve_install_path(const fs::path& path) {
  auto resolved = fsx::canonicalize_lenient(path);
  return resolved ? *resolved : path;
}

InstallRootRules InstallRootRules::from_env(std::vector<fs::path> launcher_folders,
                                            std::optional<fs::path> library_folder,
                                            std::vector<fs::path> other_roots) {
  InstallRootRules rules;
  for (const char* name : kSystemVariables) {
    // A system location of "/" would refuse every folder: the root is refused on its own.
    if (auto p = env_path(name); p && !is_bare_root(*p)) rules.system_locations.push_back(*p);
  }
  for (const char* folder : kLinuxSystemFolders) rules.system_locations.emplace_back(folder);
  for (const char* name : kUserVariables) {
    if (auto p = env_path(name)) rules.user_folders.push_back(*p);
  }
  if (auto home = env_path("HOME")) rules.user_folders.push_back(*home);
  rules.launcher_folders = std::move(launcher_folders);
  rules.library_folder = std::move(library_folder);
  rules.other_roots = std::move(other_roots);
  return rules;
}

EngineResult<fs::path> InstallRootRules::check(const fs::path& candidate) const {
  const std::string passed = candidate.string();
  if (!candidate.is_absolute()) return refuse(fmt::format("{} is not an absolute path", passed));
  for (const auto& component : candidate) {
    if (component == "..") return refuse(fmt::format("{} contains relative components", passed));
  }
  if (auto r = fsx::check_existing_ancestors(candidate); !r) return std::unexpected(r.error());

  auto normalised = fsx::canonicalize_lenient(candidate);
  if (!normalised) return std::unexpected(normalised.error());
  const fs::path folder = *normalised;
  const std::string shown = folder.string();

  if (!folder.has_relative_path() || folder.parent_path() == folder) {
    return refuse("a drive root cannot be an install folder");
  }
  if (auto r = fsx::check_existing_ancestors(folder); !r) return std::unexpected(r.error());

  for (const auto& location : system_locations) {
    const fs::path resolved = resolve_install_path(location);
    if (fsx::path_within(resolved, folder) || fsx::path_within(folder, resolved)) {
      return refuse(fmt::format("{} is a system location", shown));
    }
  }
  for (const auto& user : user_folders) {
    const fs::path resolved = resolve_install_path(user);
    if (fsx::path_within(resolved, folder) && fsx::path_within(folder, resolved)) {
      return refuse(fmt::format("{} cannot be used directly; choose a sub-folder", shown));
    }
  }
  const std::optional<fs::path> library =
      library_folder ? std::optional<fs::path>(resolve_install_path(*library_folder)) : std::nullopt;
  for (const auto& launcher : launcher_folders) {
    const fs::path resolved = resolve_install_path(launcher);
    const bool contains_launcher = fsx::path_within(folder, resolved);
    const bool inside_launcher = fsx::path_within(resolved, folder);
    if (contains_launcher || (inside_launcher && !(library && fsx::path_strictly_inside(*library, folder)))) {
      return refuse(fmt::format("{} overlaps the launcher's own folders", shown));
    }
  }
  for (const auto& other : other_roots) {
    const fs::path resolved = resolve_install_path(other);
    if (fsx::path_within(resolved, folder) || fsx::path_within(folder, resolved)) {
      return refuse(fmt::format("{} overlaps another game's install folder {}", shown, resolved.string()));
    }
  }
  return folder;
}

}  // namespace ravn
