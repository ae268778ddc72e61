// ravn-tool: the launcher's trust layer on the command line. It checks trust files,
// verifies signed release manifests and hashes files the way the launcher does, so a
// publisher can check what they are about to publish.
//
// Exit status: 0 success, 1 a file that cannot be read or a document that fails, 2 a
// command line that is not understood (the message names the word).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.hpp"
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
    "  sha256 FILE...                          print the SHA-256 digest of each file\n"
    "\n"
    "\"--\" ends the options: the arguments after it are taken as they are.\n";

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// A trust file is a document like any other; an envelope carries one in base64 (4
// characters for every 3 bytes) with its signature around it.
constexpr std::uint64_t kTrustFileCap = ravn::MAX_DOCUMENT_SIZE;
constexpr std::uint64_t kEnvelopeFileCap = (ravn::MAX_DOCUMENT_SIZE + 2) / 3 * 4 + (1 << 20);

int fail(const std::string& message) {
  fmt::print(stderr, "ravn-tool: {}\n", message);
  return kFailed;
}

int usage_error(const std::string& message) {
  fmt::print(stderr, "ravn-tool: {}\n{}", message, kUsage);
  return kUsageError;
}

// The whole file through the platform file layer, refused past `cap` bytes. The error is
// the full line to show: "cannot read {path}: {reason}".
std::expected<std::string, std::string> read_capped(const std::string& path, std::uint64_t cap) {
  auto cannot = [&](std::string_view reason) {
    return std::unexpected(fmt::format("cannot read {}: {}", path, reason));
  };
  auto too_large = [&] { return cannot(fmt::format("larger than {} bytes", cap)); };
  auto file = ravn::platform::File::open(path, ravn::platform::File::Mode::Read);
  if (!file) return cannot(file.error().message);
  if (auto size = file->size(); size && *size > cap) return too_large();
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return cannot(n.error().message);
    if (*n == 0) return out;
    // The size seen at opening is a hint: a file that grows is still cut at the cap.
    if (out.size() + *n > cap) return too_large();
    out.append(buf.data(), *n);
  }
}

// The arguments of one command: options with a value, and the rest in order. "--" ends
// the options.
struct Parsed {
  std::vector<std::string> positional;
  std::optional<std::string> trust;
};

// Reads `args` accepting only the options named in `options` (each takes a value). The
// error is the message to show.
std::expected<Parsed, std::string> parse_args(const std::vector<std::string>& args,
                                              std::initializer_list<std::string_view> options) {
  Parsed out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_ended || a.empty() || a[0] != '-' || a == "-") {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    if (std::find(options.begin(), options.end(), a) == options.end())
      return std::unexpected(fmt::format("unknown option `{}`", a));
    if (i + 1 == args.size()) return std::unexpected(fmt::format("option `{}` needs a value", a));
    out.trust = args[++i];
  }
  return out;
}

std::optional<ravn::TrustStore> load_trust(const std::optional<std::string>& path, int& rc) {
  std::string text;
  if (path) {
    auto bytes = read_capped(*path, kTrustFileCap);
    if (!bytes) {
      rc = fail(bytes.error());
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
  auto parsed = parse_args(args, {});
  if (!parsed) return usage_error(parsed.error());
  if (parsed->positional.size() > 1)
    return usage_error(
        fmt::format("unexpected argument `{}`: trust takes at most one TRUST_FILE", parsed->positional[1]));
  int rc = 0;
  auto store =
      load_trust(parsed->positional.empty() ? std::nullopt : std::optional(parsed->positional[0]), rc);
  if (!store) return rc;
  if (store->empty()) fmt::print("no trusted publisher keys; nothing can be verified\n");
  for (const auto& [id, key] : store->keys()) fmt::print("{}\n", id);
  return 0;
}

int cmd_verify_manifest(const std::vector<std::string>& args) {
  auto parsed = parse_args(args, {"--trust"});
  if (!parsed) return usage_error(parsed.error());
  const std::vector<std::string>& positional = parsed->positional;
  if (positional.size() < 2) return usage_error("verify-manifest needs ENVELOPE and GAME_ID");
  if (positional.size() > 2)
    return usage_error(
        fmt::format("unexpected argument `{}`: verify-manifest takes ENVELOPE and GAME_ID", positional[2]));
  int rc = 0;
  auto store = load_trust(parsed->trust, rc);
  if (!store) return rc;
  auto text = read_capped(positional[0], kEnvelopeFileCap);
  if (!text) return fail(text.error());
  auto envelope = ravn::json::read_document<ravn::Envelope>(*text);
  if (!envelope) return fail(fmt::format("not an envelope: {}", envelope.error().full()));
  auto doc = ravn::decode_envelope_doc(*envelope);
  if (!doc) return fail(doc.error().display());
  auto verified = ravn::verify_manifest(std::move(*doc), envelope->sig, *store,
                                        ravn::ExpectedIdentity{positional[1], {}});
  if (!verified) return fail(fmt::format("{} ({})", verified.error().display(), verified.error().code()));
  const auto& m = verified->manifest;
  fmt::print("verified: game {} build {} version {}\n", m.game_id, m.build_id, m.version.str());
  fmt::print("signed by {}; manifest {}\n", verified->key_id, verified->sha256.str());
  fmt::print("{} files, {} bytes\n", m.files.size(), m.total_size);
  return 0;
}

int cmd_sha256(const std::vector<std::string>& args) {
  auto parsed = parse_args(args, {});
  if (!parsed) return usage_error(parsed.error());
  if (parsed->positional.empty()) return usage_error("sha256 needs at least one FILE");
  int rc = 0;
  for (const auto& path : parsed->positional) {
    // Any size: the file is hashed in blocks, never held whole.
    auto file = ravn::platform::File::open(path, ravn::platform::File::Mode::Read);
    if (!file) {
      rc = fail(fmt::format("cannot read {}: {}", path, file.error().message));
      continue;
    }
    auto digest = ravn::sha256_of_stream(
        [&](std::span<std::uint8_t> block) { return file->read(block.data(), block.size()); });
    if (!digest) {
      rc = fail(fmt::format("cannot read {}: {}", path, digest.error().message));
      continue;
    }
    fmt::print("{}  {}\n", digest->sha256.str(), path);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return kUsageError;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    fmt::print("{}", kUsage);
    return 0;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "trust") return cmd_trust(args);
  if (cmd == "verify-manifest") return cmd_verify_manifest(args);
  if (cmd == "sha256") return cmd_sha256(args);
  return usage_error(fmt::format("unknown command `{}`", cmd));
}
