// What the web view's two schemes answer: the embedded page set under "ravn-app://main/"
// and the launcher's artwork cache under "ravn-asset://localhost/<sha256>".
//
// - Page set: the path of the address (query and fragment ignored) looked up in the embedded
//   table, decompressed here (the view does not decode compressed bodies of its own schemes),
//   with the content security policy and "nosniff" on every answer. Another host: 404.
// - Artwork: the path handed to the launcher's asset handler (serve_artwork), whose status,
//   headers and body are passed on. Another host, or no launcher yet: 404.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/core/launcher.hpp"
#include "platform/desktop/gtk_desktop.hpp"

namespace ravn::launcher::shell {

// Draws the product mark into a `size` by `size` square, for the window's icon: the same
// drawing as the page's title bar mark (ProductMark in the page set, an inline SVG), kept in
// step with it by hand. Drawn with cairo rather than read as SVG: an SVG reader would stay
// in memory for the program's whole life for this one picture.
void draw_product_mark(cairo_t* cr, int size);

platform::desktop::SchemeReply page_set_reply(const std::string& uri);
platform::desktop::SchemeReply asset_reply(Launcher* launcher, const std::string& uri);

}  // namespace ravn::launcher::shell
