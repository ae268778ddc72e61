#include "launcher/shell/assets.hpp"

#include <cairo.h>

#include <cmath>

#include "launcher/artwork/artwork.hpp"
#include "launcher/shell/bridge.hpp"
#include "launcher/ui/assets/ui_assets.hpp"

namespace ravn::launcher::shell {
namespace {

using platform::desktop::SchemeReply;

SchemeReply not_found() { return SchemeReply{404, "text/plain", "not found", {}}; }

// The part of `uri` after "scheme://host", or none for another prefix.
std::optional<std::string> path_under(const std::string& uri, std::string_view origin) {
  if (uri.compare(0, origin.size(), origin) != 0) return std::nullopt;
  std::string rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

}  // namespace

SchemeReply page_set_reply(const std::string& uri) {
  auto path = path_under(uri, kAppOrigin);
  if (!path) return not_found();
  const auto& asset = ui_assets::lookup(*path);
  return SchemeReply{
      200,
      std::string(asset.content_type),
      ui_assets::decompress(asset),
      {{"Content-Security-Policy", content_security_policy()}, {"X-Content-Type-Options", "nosniff"}}};
}

SchemeReply asset_reply(Launcher* launcher, const std::string& uri) {
  auto path = path_under(uri, kAssetBase.substr(0, kAssetBase.size() - 1));
  if (!path || launcher == nullptr) return not_found();
  if (auto q = path->find_first_of("?#"); q != std::string::npos) path->resize(q);
  AssetResponse r = serve_artwork(*launcher, *path);
  SchemeReply reply{r.status, "application/octet-stream", std::move(r.body), {}};
  for (auto& [name, value] : r.headers) {
    if (name == "content-type") {
      reply.content_type = value;
    } else {
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return reply;
}

void draw_product_mark(cairo_t* cr, int size) {
  cairo_save(cr);
  // The mark's own units: a 1024 by 1024 square.
  cairo_scale(cr, size / 1024.0, size / 1024.0);
  constexpr double r = 224;
  cairo_new_path(cr);
  cairo_arc(cr, 1024 - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, 1024 - r, 1024 - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, 1024 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x14 / 255.0, 0x18 / 255.0, 0x1c / 255.0);
  cairo_fill(cr);

  // The letter: its outline, then the counter drawn the other way round, so the non-zero
  // rule leaves it open.
  cairo_move_to(cr, 300, 700);
  cairo_line_to(cr, 300, 300);
  cairo_line_to(cr, 560, 300);
  cairo_curve_to(cr, 660, 300, 720, 360, 720, 440);
  cairo_curve_to(cr, 720, 515, 668, 565, 590, 578);
  cairo_line_to(cr, 720, 700);
  cairo_line_to(cr, 612, 700);
  cairo_line_to(cr, 494, 585);
  cairo_line_to(cr, 392, 585);
  cairo_line_to(cr, 392, 700);
  cairo_close_path(cr);
  cairo_move_to(cr, 392, 385);
  cairo_line_to(cr, 392, 505);
  cairo_line_to(cr, 552, 505);
  cairo_curve_to(cr, 600, 505, 628, 480, 628, 445);
  cairo_curve_to(cr, 628, 410, 600, 385, 552, 385);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xe7 / 255.0, 0xec / 255.0, 0xf0 / 255.0);
  cairo_fill(cr);

  cairo_move_to(cr, 232, 820);
  cairo_line_to(cr, 792, 820);
  cairo_set_line_width(cr, 56);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_source_rgb(cr, 0x2e / 255.0, 0xe6 / 255.0, 0xd6 / 255.0);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace ravn::launcher::shell
