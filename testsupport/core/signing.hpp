// Test publisher keys, signing, trust stores and builders of signed documents.
//
// Keys come from fixed seeds, so every run signs with the same keys and the same bytes get
// the same signature. The builders hold a document as nlohmann::ordered_json, start from
// a canonical valid document, and write exactly the bytes that they sign:
//
//   auto manifest = test::manifest_doc().file("data/level1.pak", "level one");
//   auto pointer = test::pointer_doc().for_manifest(manifest);
//   TrustStore store = test::trust_store();
//   auto ok = verify_manifest_for_pointer(manifest.bytes(), manifest.sign(), store, ...);
//
// Overrides: set() replaces a member in place (or appends it), remove() drops it, doc()
// gives the JSON for nested edits, and raw() stands for JSON text written verbatim (for
// values nlohmann cannot hold: 1e3, 1.0, 18446744073709551616, broken syntax).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/sign/sign.hpp"

namespace ravn::test {

using OJson = nlohmann::ordered_json;

// ---- Keys ---------------------------------------------------------------------------

struct TestKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};  // libsodium form: seed then public key
  std::string key_id;                         // 16 lowercase hex characters
  std::string public_key_base64;              // 44 characters
};

// The key made from a seed of 32 bytes all equal to `seed_byte`.
TestKey make_key(std::uint8_t seed_byte);
// The publisher's primary and backup keys: trusted by trust_store().
const TestKey& primary_key();
const TestKey& backup_key();
// A well-formed key that no test trust store holds.
const TestKey& untrusted_key();

// ---- Signing ------------------------------------------------------------------------

// The Ed25519 signature of exactly `bytes` under `key`.
Signature sign(std::string_view bytes, const TestKey& key = primary_key());
Signature sign(std::span<const std::uint8_t> bytes, const TestKey& key = primary_key());
// The bytes in base64 with their signature.
Envelope envelope(std::string_view bytes, const TestKey& key = primary_key());

// A trust file listing `keys` (pretty JSON with labels "primary-2026-01", "key-2", ...).
std::string trust_file_text(const std::vector<const TestKey*>& keys = {&primary_key(), &backup_key()});
// The store parsed from trust_file_text(keys); a parse failure is a test failure.
TrustStore trust_store(const std::vector<const TestKey*>& keys = {&primary_key(), &backup_key()});

// ---- Fixed values of the canonical documents ----------------------------------------

inline constexpr std::string_view kGameId = "demo";
inline constexpr std::string_view kChannel = "stable";
inline constexpr std::string_view kBuildId = "01HZX3Q7ZK5V8B6G2M4N9P0RST";
inline constexpr std::string_view kOtherBuildId = "01HZX3Q7ZK5V8B6G2M4N9P0RSV";
inline constexpr std::string_view kPublishedAt = "2026-03-01T12:00:00Z";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kExecutable = "game.exe";
inline constexpr std::string_view kExecutableContent = "MZ test executable";

// A document, its signature and its envelope.
struct SignedDoc {
  std::string bytes;
  Signature sig;
  Envelope envelope;
};

// ---- Builders -----------------------------------------------------------------------

// A JSON document with overrides. `Self` is the concrete builder, so overrides chain.
template <class Self>
class DocBuilder {
 public:
  // Replaces the member's value in place, or appends the member when absent.
  Self& set(const std::string& key, OJson value) {
    doc_[key] = std::move(value);
    return self();
  }
  // Drops the member (nothing happens when absent).
  Self& remove(const std::string& key) {
    doc_.erase(key);
    return self();
  }
  // Sets the member to JSON text written verbatim into the bytes.
  Self& set_raw(const std::string& key, std::string text) { return set(key, raw(std::move(text))); }
  // A value standing for `text`, written verbatim where it is placed in doc().
  OJson raw(std::string text) {
    raws_.push_back(std::move(text));
    return OJson(std::string("\x01raw") + std::to_string(raws_.size() - 1) + "\x01");
  }
  // Replaces the whole document (a JSON array for the array form, a number, ...).
  Self& replace(OJson doc) {
    doc_ = std::move(doc);
    return self();
  }

  OJson& doc() { return doc_; }
  const OJson& doc() const { return doc_; }

  // The document bytes: compact JSON (raw texts substituted).
  std::string bytes() const { return render(-1); }
  // The same document with two-space indentation.
  std::string pretty_bytes() const { return render(2); }
  // The array form of the document: the values in the record's declaration order. An
  // absent optional member is written as its default where a later member follows; an
  // absent required member ends the array there. Undeclared members go at the end.
  std::string array_bytes() const {
    return substitute(array_form().dump(-1, ' ', false, OJson::error_handler_t::replace));
  }
  OJson array_form() const;

  Signature sign(const TestKey& key = primary_key()) const { return test::sign(bytes(), key); }
  Envelope envelope(const TestKey& key = primary_key()) const { return test::envelope(bytes(), key); }
  SignedDoc signed_doc(const TestKey& key = primary_key()) const {
    std::string b = bytes();
    Signature s = test::sign(b, key);
    return SignedDoc{b, s, Envelope{base64_encode(b), s}};
  }

 protected:
  explicit DocBuilder(OJson doc) : doc_(std::move(doc)) {}
  std::string render(int indent) const {
    return substitute(doc_.dump(indent, ' ', false, OJson::error_handler_t::replace));
  }
  std::string substitute(std::string text) const;

  // The record's members in declaration order, with the default of each optional one.
  struct Member {
    std::string key;
    std::optional<OJson> default_value;  // none: required
  };
  void declare(std::vector<Member> members) { members_ = std::move(members); }

  OJson doc_;
  std::vector<std::string> raws_;
  std::vector<Member> members_;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// A game document: schema 1, kind game, game id, seq 1, published_at and name. The
// optional members are left out (set them to test their defaults).
class GameDocBuilder : public DocBuilder<GameDocBuilder> {
 public:
  explicit GameDocBuilder(std::string_view game_id = kGameId, std::uint64_t seq = 1);
};

// A channel document: schema 1, kind channel, game id, channel, seq 1, published_at and
// display name.
class ChannelDocBuilder : public DocBuilder<ChannelDocBuilder> {
 public:
  explicit ChannelDocBuilder(std::string_view game_id = kGameId, std::string_view channel = kChannel,
                             std::uint64_t seq = 1);
};

class ManifestBuilder;

// A pointer document: schema 1, kind pointer, game id, channel, seq 1, published_at,
// build id, version 1.0.0 and the digest and size of the canonical manifest
// (manifest_doc(game_id, build_id)).
class PointerDocBuilder : public DocBuilder<PointerDocBuilder> {
 public:
  explicit PointerDocBuilder(std::string_view game_id = kGameId, std::string_view channel = kChannel,
                             std::string_view build_id = kBuildId, std::uint64_t seq = 1);
  // Points at the manifest: its build id and version (when they are strings), the
  // digest and size of its bytes.
  PointerDocBuilder& for_manifest(const ManifestBuilder& manifest);
  // Points at these manifest bytes: their digest and size.
  PointerDocBuilder& for_manifest_bytes(std::string_view manifest_bytes);
};

// A release manifest: schema 1, kind release, game id, published_at, build id, version
// 1.0.0, platform windows-x64, executable game.exe, one file game.exe (with the content
// kExecutableContent), total size and minimum launcher version 0.1.0. launch_args, notes
// and artwork are left out.
class ManifestBuilder : public DocBuilder<ManifestBuilder> {
 public:
  explicit ManifestBuilder(std::string_view game_id = kGameId, std::string_view build_id = kBuildId);

  // Appends a file entry with the size and digest of `content` and updates total_size.
  ManifestBuilder& file(std::string_view path, std::string_view content);
  // Appends a file entry as given (any digest text) and updates total_size.
  ManifestBuilder& file_entry(std::string_view path, std::uint64_t size, std::string_view sha256);
  // Removes every file entry (and their contents) and sets total_size to 0.
  ManifestBuilder& clear_files();
  // Sets total_size to the sum of the listed sizes (after hand edits of doc()["files"]).
  ManifestBuilder& update_total();

  // The content of each file added with file(), by path: what a server would serve.
  const std::map<std::string, std::string>& contents() const { return contents_; }
  std::string build_id() const;

 private:
  std::map<std::string, std::string> contents_;
};

GameDocBuilder game_doc(std::string_view game_id = kGameId, std::uint64_t seq = 1);
ChannelDocBuilder channel_doc(std::string_view game_id = kGameId, std::string_view channel = kChannel,
                              std::uint64_t seq = 1);
PointerDocBuilder pointer_doc(std::string_view game_id = kGameId, std::string_view channel = kChannel,
                              std::string_view build_id = kBuildId, std::uint64_t seq = 1);
ManifestBuilder manifest_doc(std::string_view game_id = kGameId, std::string_view build_id = kBuildId);

// A blob reference {"sha256": digest of content, "size": ..., "media_type": ...}.
OJson blob_json(std::string_view content, std::optional<std::string_view> media_type = "image/png");

// The 64-character digest text of `content`.
std::string digest_of(std::string_view content);

// Implementation of DocBuilder::substitute (shared by every builder).
std::string substitute_raw(std::string text, const std::vector<std::string>& raws);

template <class Self>
OJson DocBuilder<Self>::array_form() const {
  OJson arr = OJson::array();
  if (!doc_.is_object()) return arr;
  OJson pending = OJson::array();
  for (const auto& m : members_) {
    auto it = doc_.find(m.key);
    if (it == doc_.end()) {
      if (!m.default_value) break;
      pending.push_back(*m.default_value);
      continue;
    }
    for (auto& p : pending) arr.push_back(p);
    pending = OJson::array();
    arr.push_back(*it);
  }
  for (const auto& [k, v] : doc_.items()) {
    bool declared = false;
    for (const auto& m : members_) declared = declared || m.key == k;
    if (!declared) arr.push_back(v);
  }
  return arr;
}

template <class Self>
std::string DocBuilder<Self>::substitute(std::string text) const {
  return raws_.empty() ? text : substitute_raw(std::move(text), raws_);
}

}  // namespace ravn::test
