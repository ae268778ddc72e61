// What the web view's two schemes answer: the embedded page set under "ravn-app://main/"
// and the launcher's artwork cache under "ravn-asset://localhost/<sha256>".
//
// - Page set: the path of the address (query and fragment ignored) looked up in the embedded
//   table, decompressed here (the view does not decode compressed bodies of its own schemes),
//   with the content security policy and "nosniff" on every answer. Another host: 404.
// - Artwork: the path handed to the launcher's asset handler (handle_asset_request), whose
//   status, headers and body are passed on. Another host: 404.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/desktop/gtk_desktop.hpp"

namespace ravn::launcher::shell {

platform::desktop::SchemeReply page_set_reply(const std::string& uri);
platform::desktop::SchemeReply asset_reply(const std::filesystem::path& assets_dir, const std::string& uri);

}  // namespace ravn::launcher::shell
