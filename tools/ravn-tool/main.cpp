// ravn-tool: the launcher's trust layer on the command line. It checks trust files,
// verifies signed release manifests and hashes files the way the launcher does, so a
// publisher can check what they are about to publish.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/hash/hash.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-core/manifest/manifest.hpp"
#include "ravn-core/sign/sign.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: ravn-tool <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  trust [TRUST_FILE]                      list the keys of a trust file (default: the built-in one)\n"
    "  verify-manifest ENVELOPE GAME_ID [--trust TRUST_FILE]\n"
    "                                          verify a signed release manifest envelope\n"
    "  sha256 FILE...                          print the SHA-256 digest of each file\n";

std::optional<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int fail(const std::string& message) {
  fmt::print(stderr, "ravn-tool: {}\n", message);
  return 1;
}

std::optional<ravn::TrustStore> load_trust(const std::optional<std::string>& path, int& rc) {
  std::string text;
  if (path) {
    auto bytes = read_all(*path);
    if (!bytes) {
      rc = fail(fmt::format("cannot read {}", *path));
      return std::nullopt;
    }
    text = std::move(*bytes);
  } else {
    text = std::string(ravn::builtin_trust_file());
  }
  auto store = ravn::TrustStore::parse(text);
  if (!store) {
    rc = fail(store.error().display());
    return std::nullopt;
  }
  return std::move(*store);
}

int cmd_trust(const std::vector<std::string>& args) {
  int rc = 0;
  auto store = load_trust(args.empty() ? std::nullopt : std::optional(args[0]), rc);
  if (!store) return rc;
  if (store->empty()) fmt::print("no trusted publisher keys; nothing can be verified\n");
  for (const auto& [id, key] : store->keys()) fmt::print("{}\n", id);
  return 0;
}

int cmd_verify_manifest(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::optional<std::string> trust_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--trust" && i + 1 < args.size()) {
      trust_path = args[++i];
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return fail("verify-manifest needs ENVELOPE and GAME_ID");
  int rc = 0;
  auto store = load_trust(trust_path, rc);
  if (!store) return rc;
  auto text = read_all(positional[0]);
  if (!text) return fail(fmt::format("cannot read {}", positional[0]));
  auto envelope = ravn::json::read_document<ravn::Envelope>(*text);
  if (!envelope) return fail(fmt::format("not an envelope: {}", envelope.error().full()));
  auto doc = ravn::decode_envelope_doc(*envelope);
  if (!doc) return fail(doc.error().display());
  auto verified = ravn::verify_manifest(std::move(*doc), envelope->sig, *store, ravn::ExpectedIdentity{positional[1], {}});
  if (!verified) return fail(fmt::format("{} ({})", verified.error().display(), verified.error().code()));
  const auto& m = verified->manifest;
  fmt::print("verified: game {} build {} version {}\n", m.game_id, m.build_id, m.version.str());
  fmt::print("signed by {}; manifest {}\n", verified->key_id, verified->sha256.str());
  fmt::print("{} files, {} bytes\n", m.files.size(), m.total_size);
  return 0;
}

int cmd_sha256(const std::vector<std::string>& args) {
  if (args.empty()) return fail("sha256 needs at least one FILE");
  int rc = 0;
  for (const auto& path : args) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      rc = fail(fmt::format("cannot read {}", path));
      continue;
    }
    ravn::Sha256State state;
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = static_cast<std::size_t>(in.gcount());
      if (n > 0) state.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
    }
    if (in.bad()) {
      rc = fail(fmt::format("cannot read {}", path));
      continue;
    }
    fmt::print("{}  {}\n", ravn::sha256_finish_hex(std::move(state)), path);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    fmt::print("{}", kUsage);
    return args.empty() ? 2 : 0;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "trust") return cmd_trust(args);
  if (cmd == "verify-manifest") return cmd_verify_manifest(args);
  if (cmd == "sha256") return cmd_sha256(args);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}
