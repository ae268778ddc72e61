// FolderView: the install folder as the scan and the plan read it, through held folder
// descriptors. Each folder is opened once per view, from its parent's descriptor and never
// through a link, so a release of many files costs one metadata call per file, and a name
// swapped for a link after it was looked at is refused instead of followed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fs/fs.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

class FolderView {
 public:
  // Holds the root open. UnsafeLocation when the root is a link; Io at the root otherwise.
  static EngineResult<FolderView> open(const std::filesystem::path& root);

  // The entry's own metadata (a link is reported as Link, never followed); none when it or
  // a folder above it does not exist, or a folder above it is a file. `rel` is a '/'-separated
  // relative path the path rules accepted. A link at a folder above it is UnsafeLocation
  // "{} is a symbolic link or junction" naming that folder's relative path; Io at the path
  // for other failures.
  EngineResult<std::optional<platform::FileInfo>> metadata(std::string_view rel);

  // True when the folder `rel` is already held open by this view (it is a real folder).
  bool holds_folder(std::string_view rel) const {
    auto it = folders_.find(rel);
    return it != folders_.end() && it->second.has_value();
  }

  // The digest and size of the file `rel`, read through its folder; a link there is
  // refused (Io at the path), never followed.
  EngineResult<fsx::FileDigest> digest(std::string_view rel);

 private:
  explicit FolderView(fsx::RootDir root) : root_(std::move(root)) {}
  // The held folder `rel` ("" for the root), or nullptr when it does not exist.
  EngineResult<const platform::Dir*> folder(std::string_view rel);
  std::filesystem::path path_of(std::string_view rel) const {
    return root_.path() / std::filesystem::path(rel);
  }

  // Looked up by views of the callers' paths, without a copy per lookup.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  fsx::RootDir root_;
  std::unordered_map<std::string, std::optional<platform::Dir>, KeyHash, std::equal_to<>>
      folders_;  // none: missing
};

}  // namespace ravn
