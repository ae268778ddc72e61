// The JSON forms of Signature, Envelope, TrustFile and TrustEntry.
#include <fmt/format.h>

#include "ravn-core/sign/sign.hpp"

namespace ravn {

namespace {

// A JSON string with only the escapes JSON requires: quote, backslash, and the characters
// below U+0020 (the short forms where JSON has one). Everything else, the solidus and
// non-ASCII text included, is copied unchanged.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string Signature::to_json() const {
  std::string out;
  out.reserve(32 + alg.size() + key_id.size() + sig.size());
  out += "{\"alg\":";
  append_json_string(out, alg);
  out += ",\"key_id\":";
  append_json_string(out, key_id);
  out += ",\"sig\":";
  append_json_string(out, sig);
  out += '}';
  return out;
}

CoreResult<Signature> Signature::from_json(std::string_view bytes) {
  auto sig = json::read_document<Signature>(bytes);
  if (!sig) return std::unexpected(CoreError::bad_signature("unreadable signature: " + sig.error().full()));
  return std::move(*sig);
}

bool Signature::deserialize(json::Reader& r, Signature& out) { return json::read_value(r, out); }
bool Envelope::deserialize(json::Reader& r, Envelope& out) { return json::read_value(r, out); }

bool deserialize_option_envelope(json::Reader& r, std::optional<Envelope>& out) {
  if (r.peek() == json::Type::null) {
    out.reset();
    return r.read_null();
  }
  out.emplace();
  return json::read_value(r, *out);
}

nlohmann::ordered_json Signature::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["alg"] = alg;
  j["key_id"] = key_id;
  j["sig"] = sig;
  return j;
}

nlohmann::ordered_json Envelope::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["doc"] = doc;
  j["sig"] = sig.serialize();
  return j;
}

CoreResult<Bytes> decode_envelope_doc(const Envelope& envelope) {
  auto bytes = base64_decode(envelope.doc);
  if (!bytes) return std::unexpected(CoreError::malformed("envelope doc is not base64: " + bytes.error()));
  return std::move(*bytes);
}

}  // namespace ravn
