// The demo distribution server: a signed catalog of a few titles, made from folder trees at
// start, served over plain HTTP on a loopback port that a demo build of the program is
// configured for.
//
//   ravn-demo-server keys DIR           publisher keys in DIR (made once, 0600) and DIR/trust.json,
//                                       the trust file a demo build embeds
//   ravn-demo-server serve DIR --port P [--titles N] [--hostile-name]
//                                       the catalog and its releases (port 0: a free port, named
//                                       in the "serving" line); SIGUSR1 publishes a new
//                                       build of every title, SIGTERM/SIGINT end it; the
//                                       first title gets a name full of quotes and markup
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

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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

void write_all(const fs::path& p, std::string_view bytes,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  fs::permissions(p, perms);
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

std::string build_id(std::uint64_t n) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "01JDEM0000000000000000";
  for (int shift = 15; shift >= 0; shift -= 5) id += kAlphabet[(n >> shift) & 31];
  return id;
}

struct Title {
  std::string id;
  std::string name;
  std::string tagline;
  std::string developer;
};

// A name that must reach the page as text: quotes, a backslash, U+2028 and markup.
// Every published executable must end in ".exe"; on Linux it is a shell script under
// that name, made executable by the launcher when it starts it.
constexpr const char* kDemoExecutable = "game.exe";

constexpr std::string_view kHostileName =
    "Star \"fall\" \\ Tactics \u2028 </script><img src=x onerror=alert(1)>";

std::vector<Title> demo_titles(int count, bool hostile) {
  std::vector<Title> titles = {
      {"starfall-tactics", "Starfall Tactics", "Turn-based battles among falling stars.", "Ravn Demo Studio"},
      {"pebble-quest", "Pebble Quest", "A small stone on a long journey.", "Ravn Demo Studio"},
      {"night-harbour", "Night Harbour", "Keep the lights on until dawn.", "Lantern Works"},
      {"tiny-orchard", "Tiny Orchard", "Grow, pick and trade.", "Lantern Works"},
  };
  for (int i = static_cast<int>(titles.size()); i < count; ++i) {
    titles.push_back({fmt::format("demo-title-{:03}", i), fmt::format("Demo Title {:03}", i),
                      "A generated demo title.", "Ravn Demo Studio"});
  }
  titles.resize(static_cast<std::size_t>(std::max(count, 1)));
  if (hostile) titles.front().name = std::string(kHostileName);
  return titles;
}

// Serves paths from memory.
class Site {
 public:
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::make_shared<const std::string>(std::move(body));
  }
  std::shared_ptr<const std::string> get(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
};

// Builds every title's folder tree for `version`, signs its release and serves catalog,
// releases and blobs.
class Publisher {
 public:
  Publisher(fs::path dir, Keys keys, Site& site, std::vector<Title> titles)
      : dir_(std::move(dir)), keys_(std::move(keys)), site_(site), titles_(std::move(titles)) {}

  void publish_all() {
    ++round_;
    OJson games = OJson::array();
    std::uint64_t n = 0;
    for (const auto& t : titles_) {
      ++n;
      fs::path tree = dir_ / "trees" / t.id / fmt::format("v{}", round_);
      if (!fs::exists(tree / kDemoExecutable)) make_tree(tree, t);
      std::string build = build_id(n * 64 + static_cast<std::uint64_t>(round_));
      std::string version = fmt::format("1.{}.0", round_ - 1);
      auto manifest = ravn::test::manifest_doc(t.id, build);
      manifest.clear_files();
      for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        std::string content = read_all(it->path());
        manifest.file(fs::relative(it->path(), tree).generic_string(), content);
        site_.put(fmt::format("/v1/games/{}/blobs/{}", t.id, ravn::test::digest_of(content)), content);
      }
      manifest.set("version", version)
          .set("executable", kDemoExecutable)
          .set("min_launcher_version", "0.1.0");
      // Release notes are a blob like any other, named by the manifest.
      const std::string notes = fmt::format("## {} {}\n\nPublished by the demo server.", t.name, version);
      site_.put(fmt::format("/v1/games/{}/blobs/{}", t.id, ravn::test::digest_of(notes)), notes);
      manifest.set("notes", ravn::test::blob_json(notes, "text/markdown"));
      auto signed_manifest = manifest.signed_doc(keys_.primary);
      site_.put(fmt::format("/v1/games/{}/releases/{}", t.id, build),
                signed_manifest.envelope.serialize().dump());
      auto pointer = ravn::test::pointer_doc(t.id, "stable", build, static_cast<std::uint64_t>(round_));
      pointer.for_manifest_bytes(signed_manifest.bytes).set("version", version);
      auto game = ravn::test::game_doc(t.id, 1);
      game.set("name", t.name)
          .set("tagline", t.tagline)
          .set("developer", t.developer)
          .set("description", fmt::format("{} is one of the demo server's titles. {}", t.name, t.tagline));
      auto channel = ravn::test::channel_doc(t.id, "stable", 1);
      OJson channels = OJson::array();
      channels.push_back(OJson{{"id", "stable"},
                               {"channel", channel.signed_doc(keys_.primary).envelope.serialize()},
                               {"pointer", pointer.signed_doc(keys_.primary).envelope.serialize()}});
      games.push_back(OJson{{"id", t.id},
                            {"state", "published"},
                            {"game", game.signed_doc(keys_.primary).envelope.serialize()},
                            {"channels", channels}});
    }
    site_.put("/v1/catalog", OJson{{"games", games}}.dump());
    std::printf("demo-server: published build %d of %zu titles\n", round_, titles_.size());
    std::fflush(stdout);
  }

 private:
  void make_tree(const fs::path& tree, const Title& t) {
    write_all(tree / kDemoExecutable,
              fmt::format("#!/bin/sh\necho \"{} (build {}) is running\"\nsleep 5\n", t.name, round_),
              fs::perms::owner_all);
    write_all(tree / "readme.txt", fmt::format("{}\n{}\n", t.name, t.tagline));
    std::string data(256 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>((i * 31 + round_ * 7 + t.id.size()) & 0xff);
    write_all(tree / "data" / "level1.pak", data);
    if (round_ > 1) write_all(tree / "data" / "level2.pak", data.substr(0, 64 * 1024));
  }

  fs::path dir_;
  Keys keys_;
  Site& site_;
  std::vector<Title> titles_;
  int round_ = 0;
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
void serve_connection(int fd, const Site& site) {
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
  Site site;
  Publisher publisher(dir, keys, site, demo_titles(titles, hostile));
  publisher.publish_all();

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
      if (fd >= 0) std::thread(serve_connection, fd, std::cref(site)).detach();
    }
    while (g_publish > 0) {
      --g_publish;
      publisher.publish_all();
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
