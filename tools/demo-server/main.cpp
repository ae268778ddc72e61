// The demo distribution server: a signed catalog of titles with artwork, release notes and
// builds, served over plain HTTP on a loopback port that a demo build of the program is
// configured for.
//
//   ravn-demo-server keys DIR           publisher keys in DIR (made once, 0600) and DIR/trust.json,
//                                       the trust file a demo build embeds
//   ravn-demo-server serve DIR --port P [--titles N] [--hostile-name]
//                                       the catalog and its releases (port 0: a free port, named
//                                       in the "serving" line); every start and every SIGUSR1
//                                       publishes a new build of every title, SIGTERM/SIGINT
//                                       end it; the first title gets a name full of quotes
//                                       and markup
//
// What was published is kept beside the keys (DIR/published.json: the generation and the
// last publishing round), so a restarted server continues above everything a launcher has
// already accepted from it. A folder of keys without that record starts a new generation
// named by the clock, which lies above whatever the same keys published before the record
// existed.
//
// Nothing is kept per title but its names: every title's documents, files and pictures are
// made from its kind (the four named titles, or one of four looks shared by the generated
// ones) and the round, and its release is signed again when asked for, so the largest
// catalog costs memory and time in proportion to its titles.
//
// The keys are generated here and never leave DIR; the production build's trust file is not
// touched.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ravn-core/sign/sign.hpp"
#include "testsupport/core/signing.hpp"

namespace {

namespace fs = std::filesystem;
using ravn::test::OJson;
using ravn::test::TestKey;

std::atomic<bool> g_stop{false};
std::atomic<int> g_publish{0};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through a temporary file and a rename, so a server stopped mid-write leaves the
// previous content whole.
bool write_all(const fs::path& p, std::string_view bytes,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  fs::permissions(tmp, perms, ec);
  fs::rename(tmp, p, ec);
  return !ec;
}

TestKey key_from_seed(const std::array<std::uint8_t, 32>& seed) {
  TestKey key;
  key.seed = seed;
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), key.seed.data());
  key.key_id = ravn::key_id_for(std::span<const std::uint8_t, 32>(key.public_key));
  key.public_key_base64 = ravn::base64_encode(std::span<const std::uint8_t>(key.public_key));
  return key;
}

// The key stored in `file` (64 hex characters of seed), made first when missing.
TestKey load_or_make_key(const fs::path& file) {
  std::array<std::uint8_t, 32> seed{};
  if (fs::exists(file)) {
    std::string hex = read_all(file);
    for (std::size_t i = 0; i < 32 && 2 * i + 1 < hex.size(); ++i) {
      seed[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
  } else {
    randombytes_buf(seed.data(), seed.size());
    std::string hex;
    for (auto b : seed) hex += fmt::format("{:02x}", b);
    write_all(file, hex);
  }
  return key_from_seed(seed);
}

struct Keys {
  TestKey primary;
  TestKey backup;
};

Keys keys_in(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  Keys keys{load_or_make_key(dir / "publisher.key"), load_or_make_key(dir / "backup.key")};
  OJson entries = OJson::array();
  entries.push_back(OJson{{"key_id", keys.primary.key_id},
                          {"public_key", keys.primary.public_key_base64},
                          {"label", "primary-2026-12"}});
  entries.push_back(OJson{{"key_id", keys.backup.key_id},
                          {"public_key", keys.backup.public_key_base64},
                          {"label", "backup-2026-12"}});
  std::string trust = OJson{{"keys", entries}}.dump(2) + "\n";
  if (!fs::exists(dir / "trust.json") || read_all(dir / "trust.json") != trust) {
    write_all(
        dir / "trust.json", trust,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  return keys;
}

// ---- What was published --------------------------------------------------------------

struct Published {
  std::uint64_t generation = 0;
  std::uint64_t round = 0;  // the last publishing round; 0 before the first
};

// The record in DIR/published.json; a missing one starts a generation named by the clock.
// A record that cannot be read is an error (starting over would roll every launcher back).
std::optional<Published> load_published(const fs::path& file) {
  if (!fs::exists(file)) return Published{static_cast<std::uint64_t>(std::time(nullptr)), 0};
  OJson j = OJson::parse(read_all(file), nullptr, false);
  if (!j.is_object() || !j["generation"].is_number_unsigned() || !j["round"].is_number_unsigned())
    return std::nullopt;
  return Published{j["generation"].get<std::uint64_t>(), j["round"].get<std::uint64_t>()};
}

bool save_published(const fs::path& file, const Published& p) {
  return write_all(file, OJson{{"generation", p.generation}, {"round", p.round}}.dump(2) + "\n");
}

// A build id (a ULID) naming the generation in its time part and the round in the rest.
std::string build_id(std::uint64_t generation, std::uint64_t round) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id;
  for (int shift = 45; shift >= 0; shift -= 5) id += kAlphabet[(generation >> shift) & 31];
  for (int shift = 75; shift >= 0; shift -= 5) id += kAlphabet[shift >= 64 ? 0 : (round >> shift) & 31];
  return id;
}

// The round named by a build id of `generation`; none for any other text.
std::optional<std::uint64_t> round_of(std::string_view id, std::uint64_t generation) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (id.size() != 26 || id.substr(0, 10) != std::string_view(build_id(generation, 0)).substr(0, 10))
    return std::nullopt;
  std::uint64_t round = 0;
  for (char c : id.substr(10)) {
    const auto digit = kAlphabet.find(c);
    if (digit == std::string_view::npos || round > (UINT64_MAX >> 5)) return std::nullopt;
    round = (round << 5) | digit;
  }
  return round;
}

// ---- Pictures --------------------------------------------------------------------------

struct Rgba {
  double r, g, b, a;
};

Rgba mix(const Rgba& x, const Rgba& y, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

class Canvas {
 public:
  Canvas(int w, int h, Rgba fill) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h), fill) {}
  int width() const { return w_; }
  int height() const { return h_; }
  Rgba& at(int x, int y) { return px_[static_cast<std::size_t>(y * w_ + x)]; }
  // Paints `c` over the pixel with coverage `t`.
  void blend(int x, int y, const Rgba& c, double t) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    Rgba& p = at(x, y);
    const double a = c.a * std::clamp(t, 0.0, 1.0);
    p = {p.r + (c.r - p.r) * a, p.g + (c.g - p.g) * a, p.b + (c.b - p.b) * a, p.a + (1.0 - p.a) * a};
  }
  // A soft-edged disc.
  void disc(double cx, double cy, double radius, const Rgba& c) {
    for (int y = std::max(0, static_cast<int>(cy - radius - 1));
         y < std::min(h_, static_cast<int>(cy + radius + 2)); ++y)
      for (int x = std::max(0, static_cast<int>(cx - radius - 1));
           x < std::min(w_, static_cast<int>(cx + radius + 2)); ++x)
        blend(x, y, c, radius - std::hypot(x + 0.5 - cx, y + 0.5 - cy) + 0.5);
  }
  void rect(int x0, int y0, int w, int h, const Rgba& c) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) blend(x, y, c, 1.0);
  }

  // The picture as a PNG file (8-bit RGBA, no interlace).
  std::string png() const {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(h_) * (1 + 4 * static_cast<std::size_t>(w_)));
    auto byte = [](double v) { return static_cast<char>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    for (int y = 0; y < h_; ++y) {
      raw += '\0';
      for (int x = 0; x < w_; ++x) {
        const Rgba& p = px_[static_cast<std::size_t>(y * w_ + x)];
        raw += byte(p.r);
        raw += byte(p.g);
        raw += byte(p.b);
        raw += byte(p.a);
      }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    packed.resize(packed_size);

    std::string out = "\x89PNG\r\n\x1a\n";
    auto be32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    auto chunk = [&](std::string_view type, std::string_view data) {
      out += be32(static_cast<std::uint32_t>(data.size()));
      std::string body = std::string(type) + std::string(data);
      out += body;
      out += be32(static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    chunk("IHDR", be32(static_cast<std::uint32_t>(w_)) + be32(static_cast<std::uint32_t>(h_)) +
                      std::string{8, 6, 0, 0, 0});
    chunk("IDAT", packed);
    chunk("IEND", "");
    return out;
  }

 private:
  int w_, h_;
  std::vector<Rgba> px_;
};

// Capital letters and digits, 5 by 7 cells, one string of five characters per row.
const std::array<std::string_view, 7>* glyph(char c) {
  static const std::map<char, std::array<std::string_view, 7>> kFont = {
      {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
      {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
      {'C', {" ####", "#    ", "#    ", "#    ", "#    ", "#    ", " ####"}},
      {'D', {"#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "}},
      {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
      {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
      {'G', {" ####", "#    ", "#    ", "#  ##", "#   #", "#   #", " ####"}},
      {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
      {'I', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "#####"}},
      {'J', {"  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "}},
      {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
      {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
      {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
      {'N', {"#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"}},
      {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
      {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
      {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
      {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
      {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
      {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
      {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
      {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
      {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"}},
      {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
      {'Y', {"#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "}},
      {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
  };
  auto it = kFont.find(c);
  return it == kFont.end() ? nullptr : &it->second;
}

// Writes `text` (capitals and spaces) in blocks of `scale` pixels from (x0, y0).
void letters(Canvas& canvas, std::string_view text, int x0, int y0, int scale, const Rgba& c) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto* g = glyph(text[i]);
    if (!g) continue;
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if ((*g)[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] == '#')
          canvas.rect(x0 + (static_cast<int>(i) * 6 + col) * scale, y0 + row * scale, scale, scale, c);
  }
}

// A small deterministic generator, so the pictures are the same at every start.
struct Dice {
  std::uint64_t state;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

struct Look {
  std::string label;  // capitals, for the logo and the icon's letter
  Rgba light, dark;
};

std::string icon_png(const Look& look) {
  Canvas c(256, 256, {0, 0, 0, 0});
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      // A rounded square: the corners' distance beyond the radius is transparent.
      const double dx = std::max(0.0, std::abs(x + 0.5 - 128) - 88),
                   dy = std::max(0.0, std::abs(y + 0.5 - 128) - 88);
      c.blend(x, y, mix(look.light, look.dark, (x + y) / 512.0), 40.5 - std::hypot(dx, dy));
    }
  c.disc(176, 80, 46, {1, 1, 1, 0.18});
  letters(c, look.label.substr(0, 1), 128 - 38, 128 - 52, 15, {1, 1, 1, 0.95});
  return c.png();
}

// A night sky of the look's colours with stars and a large planet: the banner and, larger
// and darker, the background.
std::string sky_png(const Look& look, int w, int h, double darkness, std::uint64_t seed) {
  Canvas c(w, h, {0, 0, 0, 1});
  const Rgba top = mix(look.dark, {0, 0, 0, 1}, darkness),
             bottom = mix(look.light, look.dark, 0.3 + darkness);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) c.at(x, y) = mix(top, bottom, (y + 0.3 * x) / (h + 0.3 * w));
  Dice dice{seed};
  for (int i = 0; i < w * h / 2500; ++i)
    c.disc(dice.next() * w, dice.next() * h, 0.6 + 1.6 * dice.next(), {1, 1, 1, 0.4 + 0.6 * dice.next()});
  c.disc(w * 0.78, h * 0.62, h * 0.42, mix(look.light, {1, 1, 1, 1}, 0.25));
  c.disc(w * 0.74, h * 0.56, h * 0.36, {1, 1, 1, 0.12});
  return c.png();
}

// The title's name in block capitals with a shadow, on a transparent ground.
std::string logo_png(const Look& look) {
  const int scale = 8, width = static_cast<int>(look.label.size()) * 6 * scale + scale;
  Canvas c(width, 8 * scale, {0, 0, 0, 0});
  letters(c, look.label, scale / 2 + 3, 3, scale, mix(look.dark, {0, 0, 0, 1}, 0.5));
  letters(c, look.label, scale / 2, 0, scale, mix(look.light, {1, 1, 1, 1}, 0.55));
  return c.png();
}

// ---- Titles and their content ---------------------------------------------------------

struct Title {
  std::string id;
  std::string name;
  std::string tagline;
  std::string developer;
  int kind = 0;
};

// What titles of one kind share: their files, notes and pictures.
struct Kind {
  std::string name;  // in the readme and the notes; never the hostile name
  std::string readme;
  Look look;
};

constexpr int kNamedKinds = 4;
constexpr int kGeneratedKinds = 4;

// A name that must reach the page as text: quotes, a backslash, U+2028 and markup.
// Every published executable must end in ".exe"; on Linux it is a shell script under
// that name, made executable by the launcher when it starts it.
constexpr const char* kDemoExecutable = "game.exe";

constexpr std::string_view kHostileName =
    "Star \"fall\" \\ Tactics \u2028 </script><img src=x onerror=alert(1)>";

// The four named titles and their looks.
struct Named {
  std::string_view id, name, tagline, developer;
  Look look;
};

const std::vector<Named>& named_titles() {
  static const std::vector<Named> named = {
      {"starfall-tactics",
       "Starfall Tactics",
       "Turn-based battles among falling stars.",
       "Ravn Demo Studio",
       {"STARFALL TACTICS", {0.95, 0.62, 0.25, 1}, {0.23, 0.10, 0.35, 1}}},
      {"pebble-quest",
       "Pebble Quest",
       "A small stone on a long journey.",
       "Ravn Demo Studio",
       {"PEBBLE QUEST", {0.55, 0.85, 0.55, 1}, {0.10, 0.28, 0.22, 1}}},
      {"night-harbour",
       "Night Harbour",
       "Keep the lights on until dawn.",
       "Lantern Works",
       {"NIGHT HARBOUR", {0.98, 0.85, 0.40, 1}, {0.05, 0.12, 0.30, 1}}},
      {"tiny-orchard",
       "Tiny Orchard",
       "Grow, pick and trade.",
       "Lantern Works",
       {"TINY ORCHARD", {0.98, 0.50, 0.50, 1}, {0.25, 0.35, 0.10, 1}}},
  };
  return named;
}

std::vector<Kind> demo_kinds() {
  std::vector<Kind> kinds;
  for (const Named& n : named_titles())
    kinds.push_back({std::string(n.name), fmt::format("{}\n{}\n", n.name, n.tagline), n.look});
  const std::array<std::pair<Rgba, Rgba>, kGeneratedKinds> colours = {{
      {{0.40, 0.80, 0.95, 1}, {0.05, 0.15, 0.35, 1}},
      {{0.85, 0.55, 0.95, 1}, {0.20, 0.05, 0.30, 1}},
      {{0.95, 0.80, 0.45, 1}, {0.30, 0.15, 0.05, 1}},
      {{0.60, 0.95, 0.80, 1}, {0.05, 0.25, 0.25, 1}},
  }};
  for (const auto& [light, dark] : colours)
    kinds.push_back({"Demo Title", "A generated demo title.\n", {"DEMO TITLE", light, dark}});
  return kinds;
}

std::vector<Title> demo_titles(int count, bool hostile) {
  std::vector<Title> titles;
  titles.reserve(static_cast<std::size_t>(std::max(count, kNamedKinds)));
  for (const Named& n : named_titles())
    titles.push_back({std::string(n.id), std::string(n.name), std::string(n.tagline),
                      std::string(n.developer), static_cast<int>(titles.size())});
  for (int i = static_cast<int>(titles.size()); i < count; ++i) {
    titles.push_back({fmt::format("demo-title-{:03}", i), fmt::format("Demo Title {:03}", i),
                      "A generated demo title.", "Ravn Demo Studio", kNamedKinds + i % kGeneratedKinds});
  }
  titles.resize(static_cast<std::size_t>(std::max(count, 1)));
  if (hostile) titles.front().name = std::string(kHostileName);
  return titles;
}

std::string version_of(std::uint64_t round) { return fmt::format("1.{}.0", round - 1); }

// The files of a kind's build of `round`, by path. The large data file is the same in every
// build, as most of a real title's files are; the second one comes with the second build.
std::map<std::string, std::string> tree_of(const Kind& kind, int kind_index, std::uint64_t round) {
  std::map<std::string, std::string> files;
  files[kDemoExecutable] =
      fmt::format("#!/bin/sh\necho \"{} (build {}) is running\"\nsleep 5\n", kind.name, round);
  files["readme.txt"] = kind.readme;
  std::string data(256 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(kind_index) * 7) & 0xff);
  files["data/level1.pak"] = data;
  if (round > 1) {
    for (std::size_t i = 0; i < 64 * 1024; ++i) data[i] = static_cast<char>((i * 13 + round * 7 + 1) & 0xff);
    files["data/level2.pak"] = data.substr(0, 64 * 1024);
  }
  return files;
}

std::string notes_of(const Kind& kind, std::uint64_t round) {
  return fmt::format("## {} {}\n\nPublished by the demo server.", kind.name, version_of(round));
}

// One kind's build of one round: its file entries and what each blob is made from.
struct Build {
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> files;  // path, size, digest
  std::string notes;
};

struct BlobOrigin {
  std::uint64_t round = 0;  // 0: a picture
  std::string path;         // the build's file; empty: the notes
};

// The whole published state: read by the connections, changed by a publishing round.
class Demo {
 public:
  Demo(fs::path dir, Keys keys, Published published, std::vector<Title> titles)
      : dir_(std::move(dir)),
        keys_(std::move(keys)),
        published_(published),
        kinds_(demo_kinds()),
        titles_(std::move(titles)) {
    for (std::size_t i = 0; i < titles_.size(); ++i) by_id_[titles_[i].id] = i;
    // The pictures of each kind, drawn side by side: the start waits for them.
    std::vector<std::array<std::string, 4>> drawn(kinds_.size());
    {
      std::vector<std::jthread> painters;
      for (std::size_t k = 0; k < kinds_.size(); ++k)
        painters.emplace_back([&look = kinds_[k].look, &out = drawn[k], seed = std::uint64_t{k + 1}] {
          out = {icon_png(look), sky_png(look, 1280, 400, 0.0, seed),
                 sky_png(look, 1600, 900, 0.35, seed * 7), logo_png(look)};
        });
    }
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      OJson artwork = OJson::object();
      for (std::size_t slot = 0; slot < 4; ++slot) {
        std::string& picture = drawn[k][slot];
        artwork[std::array{"icon", "banner", "background", "logo"}[slot]] =
            ravn::test::blob_json(picture, "image/png");
        std::string digest = ravn::test::digest_of(picture);
        pictures_.emplace(std::pair{static_cast<int>(k), std::move(digest)},
                          std::make_shared<const std::string>(std::move(picture)));
      }
      artwork_.push_back(std::move(artwork));
    }
    // Every earlier round's builds stay downloadable, for a launcher that installed one.
    for (std::uint64_t round = 1; round <= published_.round; ++round) add_builds(round);
  }

  // Publishes the next round: records it beside the keys, then serves its catalog.
  bool publish() {
    Published next = published_;
    ++next.round;
    if (!save_published(dir_ / "published.json", next)) {
      std::fprintf(stderr, "demo-server: cannot write %s\n", (dir_ / "published.json").c_str());
      return false;
    }
    add_builds(next.round);
    // Signing is most of the work: the titles are split among a few threads, each writing
    // its share of the entries, joined in title order.
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    const std::size_t share = (titles_.size() + workers - 1) / workers;
    std::vector<std::string> parts(workers);
    {
      std::vector<std::jthread> signers;
      for (std::size_t w = 0; w < workers; ++w)
        signers.emplace_back([&, w] {
          for (std::size_t i = w * share; i < std::min(titles_.size(), (w + 1) * share); ++i) {
            if (i > 0) parts[w] += ',';
            parts[w] += catalog_entry(titles_[i], next).dump();
          }
        });
    }
    std::size_t size = 16;
    for (const auto& part : parts) size += part.size();
    std::string catalog;
    catalog.reserve(size);
    catalog += "{\"games\":[";
    for (auto& part : parts) {
      catalog += part;
      part = std::string();
    }
    catalog += "]}";
    {
      std::lock_guard lock(mutex_);
      published_ = next;
      catalog_ = std::make_shared<const std::string>(std::move(catalog));
    }
    std::printf("demo-server: published build %llu of %zu titles\n",
                static_cast<unsigned long long>(next.round), titles_.size());
    std::fflush(stdout);
    return true;
  }

  // The body served at `target`; none for a path not published.
  std::shared_ptr<const std::string> get(std::string_view target) const {
    if (target == "/v1/catalog") {
      std::lock_guard lock(mutex_);
      return catalog_;
    }
    constexpr std::string_view kGames = "/v1/games/";
    if (!target.starts_with(kGames)) return nullptr;
    target.remove_prefix(kGames.size());
    const auto slash = target.find('/');
    if (slash == std::string_view::npos) return nullptr;
    auto title = by_id_.find(std::string(target.substr(0, slash)));
    if (title == by_id_.end()) return nullptr;
    const Title& t = titles_[title->second];
    target.remove_prefix(slash + 1);
    if (target.starts_with("releases/")) return release(t, target.substr(9));
    if (target.starts_with("blobs/")) return blob(t, std::string(target.substr(6)));
    return nullptr;
  }

 private:
  void add_builds(std::uint64_t round) {
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      Build build;
      std::vector<std::pair<std::string, BlobOrigin>> origins;
      for (const auto& [path, content] : tree_of(kinds_[k], static_cast<int>(k), round)) {
        build.files.emplace_back(path, content.size(), ravn::test::digest_of(content));
        origins.emplace_back(std::get<2>(build.files.back()), BlobOrigin{round, path});
      }
      build.notes = notes_of(kinds_[k], round);
      origins.emplace_back(ravn::test::digest_of(build.notes), BlobOrigin{round, ""});
      std::lock_guard lock(mutex_);
      for (auto& [digest, origin] : origins)
        blobs_.try_emplace({static_cast<int>(k), digest}, std::move(origin));
      builds_[{static_cast<int>(k), round}] = std::move(build);
    }
  }

  // The signed release of the title's build of `round`, made the same every time.
  ravn::test::SignedDoc manifest(const Title& t, const Build& build, const Published& at) const {
    auto manifest = ravn::test::manifest_doc(t.id, build_id(at.generation, at.round));
    manifest.clear_files();
    for (const auto& [path, size, digest] : build.files) manifest.file_entry(path, size, digest);
    manifest.set("version", version_of(at.round))
        .set("executable", kDemoExecutable)
        .set("min_launcher_version", "0.1.0");
    // Release notes are a blob like any other, named by the manifest.
    manifest.set("notes", ravn::test::blob_json(build.notes, "text/markdown"));
    return manifest.signed_doc(keys_.primary);
  }

  OJson catalog_entry(const Title& t, const Published& at) const {
    const Build* build = nullptr;
    {
      std::lock_guard lock(mutex_);
      build = &builds_.at({t.kind, at.round});
    }
    const auto release = manifest(t, *build, at);
    const std::string version = version_of(at.round);
    auto pointer = ravn::test::pointer_doc(t.id, "stable", build_id(at.generation, at.round), at.round);
    pointer.for_manifest_bytes(release.bytes).set("version", version).set("generation", at.generation);
    auto game = ravn::test::game_doc(t.id, at.round);
    game.set("generation", at.generation)
        .set("name", t.name)
        .set("tagline", t.tagline)
        .set("developer", t.developer)
        .set("description", fmt::format("{} is one of the demo server's titles. {}", t.name, t.tagline))
        .set("artwork", artwork_[static_cast<std::size_t>(t.kind)]);
    auto channel = ravn::test::channel_doc(t.id, "stable", at.round);
    channel.set("generation", at.generation);
    OJson channels = OJson::array();
    channels.push_back(OJson{{"id", "stable"},
                             {"channel", channel.signed_doc(keys_.primary).envelope.serialize()},
                             {"pointer", pointer.signed_doc(keys_.primary).envelope.serialize()}});
    return OJson{{"id", t.id},
                 {"state", "published"},
                 {"game", game.signed_doc(keys_.primary).envelope.serialize()},
                 {"channels", channels}};
  }

  std::shared_ptr<const std::string> release(const Title& t, std::string_view id) const {
    Published at;
    const Build* build = nullptr;
    {
      std::lock_guard lock(mutex_);
      at = published_;
      const auto round = round_of(id, at.generation);
      if (!round || *round == 0 || *round > at.round) return nullptr;
      at.round = *round;
      build = &builds_.at({t.kind, at.round});
    }
    return std::make_shared<const std::string>(manifest(t, *build, at).envelope.serialize().dump());
  }

  std::shared_ptr<const std::string> blob(const Title& t, const std::string& digest) const {
    if (auto it = pictures_.find({t.kind, digest}); it != pictures_.end()) return it->second;
    BlobOrigin origin;
    {
      std::lock_guard lock(mutex_);
      auto it = blobs_.find({t.kind, digest});
      if (it == blobs_.end()) return nullptr;
      origin = it->second;
    }
    const Kind& kind = kinds_[static_cast<std::size_t>(t.kind)];
    if (origin.path.empty()) return std::make_shared<const std::string>(notes_of(kind, origin.round));
    auto files = tree_of(kind, t.kind, origin.round);
    return std::make_shared<const std::string>(std::move(files[origin.path]));
  }

  const fs::path dir_;
  const Keys keys_;
  mutable std::mutex mutex_;  // guards published_, catalog_, builds_ and blobs_
  Published published_;
  std::shared_ptr<const std::string> catalog_;
  // Entries are only added, so a Build found under the lock stays where it is.
  std::map<std::pair<int, std::uint64_t>, Build> builds_;
  std::map<std::pair<int, std::string>, BlobOrigin> blobs_;
  const std::vector<Kind> kinds_;
  const std::vector<Title> titles_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::vector<OJson> artwork_;  // by kind
  std::map<std::pair<int, std::string>, std::shared_ptr<const std::string>> pictures_;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One connection: GET and HEAD, keep-alive, single byte ranges.
void serve_connection(int fd, const Demo& site) {
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  char chunk[8192];
  while (!g_stop) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > 64 * 1024) return void(close(fd));
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return void(close(fd));
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::istringstream lines(head);
    std::string method, target, version;
    lines >> method >> target >> version;
    std::string range;
    bool close_after = false;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "range") range = value;
      if (name == "connection" && value == "close") close_after = true;
    }
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    auto body = site.get(target);
    std::string status = "200 OK";
    std::string extra;
    std::string_view payload;
    if (method != "GET" && method != "HEAD") {
      status = "405 Method Not Allowed";
    } else if (!body) {
      status = "404 Not Found";
    } else {
      payload = *body;
      unsigned long long a = 0, b = 0;
      if (!range.empty() && std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) >= 1) {
        if (range.find('-') == range.size() - 1) b = body->size() - 1;
        if (a < body->size() && b >= a) {
          b = std::min<unsigned long long>(b, body->size() - 1);
          payload = payload.substr(a, b - a + 1);
          status = "206 Partial Content";
          extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", a, b, body->size());
        } else {
          status = "416 Range Not Satisfiable";
          payload = {};
          extra = fmt::format("Content-Range: bytes */{}\r\n", body->size());
        }
      }
    }
    std::string type = target == "/v1/catalog" || target.find("/releases/") != std::string::npos
                           ? "application/json"
                           : "application/octet-stream";
    std::string response =
        fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nContent-Type: {}\r\n{}{}\r\n", status,
                    payload.size(), type, extra, close_after ? "Connection: close\r\n" : "");
    if (method != "HEAD") response.append(payload);
    if (!send_all(fd, response) || close_after) break;
  }
  close(fd);
}

int serve(const fs::path& dir, int port, int titles, bool hostile) {
  if (sodium_init() < 0) return 1;
  Keys keys = keys_in(dir);
  // Earlier versions of this server kept every title's files here; nothing reads them now.
  std::error_code ignored;
  fs::remove_all(dir / "trees", ignored);
  const auto published = load_published(dir / "published.json");
  if (!published) {
    std::fprintf(stderr, "demo-server: %s is not a record of what was published (remove it to start over)\n",
                 (dir / "published.json").c_str());
    return 1;
  }
  Demo demo(dir, keys, *published, demo_titles(titles, hostile));
  if (!demo.publish()) return 1;

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0) {
    std::fprintf(stderr, "demo-server: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  // Port 0 takes a free one; the line below names the port actually bound, so a test can
  // start the server without racing another program for a port.
  socklen_t addr_len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len);
  std::signal(SIGUSR1, [](int) { ++g_publish; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::printf("demo-server: serving http://127.0.0.1:%d (SIGUSR1 publishes a new build)\n",
              static_cast<int>(ntohs(addr.sin_port)));
  std::fflush(stdout);
  while (!g_stop) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve_connection, fd, std::cref(demo)).detach();
    }
    while (g_publish > 0) {
      --g_publish;
      demo.publish();
    }
  }
  close(listener);
  std::_Exit(0);
}

// A whole decimal number within [lo, hi].
bool number_in(const std::string& text, int lo, int hi, int& out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < lo || value > hi) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "keys") {
    if (sodium_init() < 0) return 1;
    keys_in(args[1]);
    std::printf("%s\n", (fs::path(args[1]) / "trust.json").c_str());
    return 0;
  }
  bool usable = args.size() >= 2 && args[0] == "serve";
  int port = 47800;
  int titles = 4;
  bool hostile = false;
  for (std::size_t i = 2; usable && i < args.size(); ++i) {
    if (args[i] == "--hostile-name") {
      hostile = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      usable = number_in(args[++i], 0, 65535, port);
    } else if (args[i] == "--titles" && i + 1 < args.size()) {
      usable = number_in(args[++i], 1, 100000, titles);
    } else {
      usable = false;
    }
  }
  if (usable) return serve(args[1], port, titles, hostile);
  std::fprintf(stderr,
               "usage: ravn-demo-server keys DIR | serve DIR [--port P] [--titles N] [--hostile-name]\n"
               "  --port 0 takes a free port; the serving line names it\n");
  return 2;
}
