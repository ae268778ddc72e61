#include "testsupport/core/signing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "ravn-core/hash/hash.hpp"

namespace ravn::test {

namespace {

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

TestKey make_key(std::uint8_t seed_byte) {
  init_sodium();
  TestKey key;
  key.seed.fill(seed_byte);
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), key.seed.data());
  key.key_id = key_id_for(std::span<const std::uint8_t, 32>(key.public_key));
  key.public_key_base64 = base64_encode(std::span<const std::uint8_t>(key.public_key));
  return key;
}

const TestKey& primary_key() {
  static const TestKey key = make_key(0x11);
  return key;
}
const TestKey& backup_key() {
  static const TestKey key = make_key(0x22);
  return key;
}
const TestKey& untrusted_key() {
  static const TestKey key = make_key(0x33);
  return key;
}

Signature sign(std::span<const std::uint8_t> bytes, const TestKey& key) {
  init_sodium();
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, bytes.data(), bytes.size(), key.secret_key.data());
  return Signature{"ed25519", key.key_id, base64_encode(std::span<const std::uint8_t>(sig))};
}

Signature sign(std::string_view bytes, const TestKey& key) {
  return sign(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), key);
}

Envelope envelope(std::string_view bytes, const TestKey& key) {
  return Envelope{base64_encode(bytes), sign(bytes, key)};
}

std::string trust_file_text(const std::vector<const TestKey*>& keys) {
  OJson entries = OJson::array();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    OJson e = OJson::object();
    e["key_id"] = keys[i]->key_id;
    e["public_key"] = keys[i]->public_key_base64;
    e["label"] = i == 0 ? std::string("primary-2026-01") : "key-" + std::to_string(i + 1);
    entries.push_back(std::move(e));
  }
  OJson file = OJson::object();
  file["keys"] = std::move(entries);
  return file.dump(2) + "\n";
}

TrustStore trust_store(const std::vector<const TestKey*>& keys) {
  auto store = TrustStore::parse(trust_file_text(keys));
  if (!store) {
    ADD_FAILURE() << "test trust file does not parse: " << store.error();
    return TrustStore{};
  }
  return std::move(*store);
}

std::string digest_of(std::string_view content) { return sha256_hex(content); }

OJson blob_json(std::string_view content, std::optional<std::string_view> media_type) {
  OJson j = OJson::object();
  j["sha256"] = digest_of(content);
  j["size"] = content.size();
  if (media_type) j["media_type"] = std::string(*media_type);
  return j;
}

std::string substitute_raw(std::string text, const std::vector<std::string>& raws) {
  // A raw value is the string "\u0001rawN\u0001" in the dump: replace it, quotes included.
  for (std::size_t i = raws.size(); i-- > 0;) {
    const std::string marker = "\"\\u0001raw" + std::to_string(i) + "\\u0001\"";
    for (std::size_t pos = text.find(marker); pos != std::string::npos;
         pos = text.find(marker, pos + raws[i].size()))
      text.replace(pos, marker.size(), raws[i]);
  }
  return text;
}

// ---- Builders -------------------------------------------------------------------------

GameDocBuilder::GameDocBuilder(std::string_view game_id, std::uint64_t seq) : DocBuilder(OJson::object()) {
  declare({{"schema_version", {}},
           {"kind", {}},
           {"game_id", {}},
           {"generation", 0},
           {"seq", {}},
           {"published_at", {}},
           {"category", "game"},
           {"name", {}},
           {"tagline", ""},
           {"description", ""},
           {"developer", ""},
           {"artwork", OJson::object()},
           {"links", OJson::array()},
           {"announcements", OJson::array()}});
  doc_["schema_version"] = 1;
  doc_["kind"] = "game";
  doc_["game_id"] = std::string(game_id);
  doc_["seq"] = seq;
  doc_["published_at"] = std::string(kPublishedAt);
  doc_["name"] = "Demo Game";
}

ChannelDocBuilder::ChannelDocBuilder(std::string_view game_id, std::string_view channel, std::uint64_t seq)
    : DocBuilder(OJson::object()) {
  declare({{"schema_version", {}},
           {"kind", {}},
           {"game_id", {}},
           {"generation", 0},
           {"channel", {}},
           {"seq", {}},
           {"published_at", {}},
           {"display_name", {}},
           {"description", ""},
           {"artwork", OJson()},
           {"announcements", OJson::array()}});
  doc_["schema_version"] = 1;
  doc_["kind"] = "channel";
  doc_["game_id"] = std::string(game_id);
  doc_["channel"] = std::string(channel);
  doc_["seq"] = seq;
  doc_["published_at"] = std::string(kPublishedAt);
  doc_["display_name"] = "Stable";
}

PointerDocBuilder::PointerDocBuilder(std::string_view game_id, std::string_view channel,
                                     std::string_view build_id, std::uint64_t seq)
    : DocBuilder(OJson::object()) {
  declare({{"schema_version", {}},
           {"kind", {}},
           {"game_id", {}},
           {"generation", 0},
           {"channel", {}},
           {"seq", {}},
           {"published_at", {}},
           {"build_id", {}},
           {"version", {}},
           {"manifest_sha256", {}},
           {"manifest_size", {}},
           {"rollback", false},
           {"previous_build_id", OJson()}});
  doc_["schema_version"] = 1;
  doc_["kind"] = "pointer";
  doc_["game_id"] = std::string(game_id);
  doc_["channel"] = std::string(channel);
  doc_["seq"] = seq;
  doc_["published_at"] = std::string(kPublishedAt);
  doc_["build_id"] = std::string(build_id);
  doc_["version"] = std::string(kVersion);
  doc_["manifest_sha256"] = "";
  doc_["manifest_size"] = 0;
  for_manifest(ManifestBuilder(game_id, build_id));
}

PointerDocBuilder& PointerDocBuilder::for_manifest(const ManifestBuilder& manifest) {
  const OJson& m = manifest.doc();
  if (m.is_object()) {
    if (auto it = m.find("build_id"); it != m.end() && it->is_string()) doc_["build_id"] = *it;
    if (auto it = m.find("version"); it != m.end() && it->is_string()) doc_["version"] = *it;
  }
  return for_manifest_bytes(manifest.bytes());
}

PointerDocBuilder& PointerDocBuilder::for_manifest_bytes(std::string_view manifest_bytes) {
  doc_["manifest_sha256"] = digest_of(manifest_bytes);
  doc_["manifest_size"] = manifest_bytes.size();
  return *this;
}

ManifestBuilder::ManifestBuilder(std::string_view game_id, std::string_view build_id)
    : DocBuilder(OJson::object()) {
  declare({{"schema_version", {}},
           {"kind", {}},
           {"game_id", {}},
           {"published_at", {}},
           {"build_id", {}},
           {"version", {}},
           {"platform", {}},
           {"executable", {}},
           {"launch_args", OJson::array()},
           {"files", {}},
           {"total_size", {}},
           {"notes", OJson()},
           {"artwork", OJson()},
           {"min_launcher_version", {}}});
  doc_["schema_version"] = 1;
  doc_["kind"] = "release";
  doc_["game_id"] = std::string(game_id);
  doc_["published_at"] = std::string(kPublishedAt);
  doc_["build_id"] = std::string(build_id);
  doc_["version"] = std::string(kVersion);
  doc_["platform"] = "windows-x64";
  doc_["executable"] = std::string(kExecutable);
  doc_["files"] = OJson::array();
  doc_["total_size"] = 0;
  doc_["min_launcher_version"] = "0.1.0";
  file(kExecutable, kExecutableContent);
}

ManifestBuilder& ManifestBuilder::file(std::string_view path, std::string_view content) {
  contents_[std::string(path)] = std::string(content);
  return file_entry(path, content.size(), digest_of(content));
}

ManifestBuilder& ManifestBuilder::file_entry(std::string_view path, std::uint64_t size,
                                             std::string_view sha256) {
  OJson e = OJson::object();
  e["path"] = std::string(path);
  e["size"] = size;
  e["sha256"] = std::string(sha256);
  doc_["files"].push_back(std::move(e));
  // Kept up to date as entries are added (adding to the sum keeps long lists cheap).
  // A removed total_size stays removed.
  if (auto it = doc_.find("total_size"); it != doc_.end()) {
    if (it->is_number_unsigned())
      *it = it->get<std::uint64_t>() + size;
    else
      update_total();
  }
  return *this;
}

ManifestBuilder& ManifestBuilder::clear_files() {
  contents_.clear();
  doc_["files"] = OJson::array();
  doc_["total_size"] = 0;
  return *this;
}

ManifestBuilder& ManifestBuilder::update_total() {
  std::uint64_t total = 0;  // wraps like the sum it stands for
  if (auto it = doc_.find("files"); it != doc_.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_object())
        if (auto s = e.find("size");
            s != e.end() &&
            (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)))
          total += s->get<std::uint64_t>();
  doc_["total_size"] = total;
  return *this;
}

std::string ManifestBuilder::build_id() const {
  if (auto it = doc_.find("build_id"); it != doc_.end() && it->is_string()) return it->get<std::string>();
  return {};
}

GameDocBuilder game_doc(std::string_view game_id, std::uint64_t seq) { return GameDocBuilder(game_id, seq); }
ChannelDocBuilder channel_doc(std::string_view game_id, std::string_view channel, std::uint64_t seq) {
  return ChannelDocBuilder(game_id, channel, seq);
}
PointerDocBuilder pointer_doc(std::string_view game_id, std::string_view channel, std::string_view build_id,
                              std::uint64_t seq) {
  return PointerDocBuilder(game_id, channel, build_id, seq);
}
ManifestBuilder manifest_doc(std::string_view game_id, std::string_view build_id) {
  return ManifestBuilder(game_id, build_id);
}

}  // namespace ravn::test
