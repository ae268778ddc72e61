#include "ravn-core/error/core_error.hpp"

#include <fmt/format.h>

#include "ravn-core/overloaded/overloaded.hpp"
#include "ravn-core/unicode/unicode.hpp"

namespace ravn {

CoreError CoreError::invalid(std::string_view field, std::string_view reason) {
  return Invalid{std::string(field), std::string(reason)};
}
CoreError CoreError::unsafe_path(std::string_view path, std::string_view reason) {
  return UnsafePath{std::string(path), std::string(reason)};
}
CoreError CoreError::invalid_total_size(std::string reason) {
  return Invalid{"total_size", std::move(reason)};
}
CoreError CoreError::malformed(std::string text) { return Malformed{std::move(text)}; }
CoreError CoreError::bad_signature(std::string text) { return BadSignature{std::move(text)}; }
CoreError CoreError::signature_mismatch() { return BadSignature{"signature does not match document"}; }

std::string quote_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  unicode::for_each_scalar(text, [&](unicode::Scalar sc, std::size_t) {
    if (!sc.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(sc.cp));
      return;
    }
    switch (sc.cp) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case 0:
        out += "\\0";
        return;
      default:
        break;
    }
    if (unicode::is_grapheme_extend(sc.cp) || unicode::is_non_printable(sc.cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(sc.cp));
    } else {
      unicode::append_utf8(out, sc.cp);
    }
  });
  out.push_back('"');
  return out;
}

std::string CoreError::display() const {
  return std::visit(
      overloaded{
          [](const Invalid& e) { return fmt::format("invalid {}: {}", e.field, e.reason); },
          [](const UnsafePath& e) {
            return fmt::format("unsafe path {}: {}", quote_untrusted(e.path), e.reason);
          },
          [](const BadSignature& e) { return fmt::format("signature verification failed: {}", e.text); },
          [](const UntrustedKey& e) { return fmt::format("document signed by untrusted key {}", e.key_id); },
          [](const Mismatch& e) {
            return fmt::format("document mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const SequenceRollback& e) {
            return fmt::format("sequence rollback in {}: got {}, already accepted {}", e.scope, e.got,
                               e.have);
          },
          [](const GenerationRollback& e) {
            return fmt::format("game {} generation rollback: got {}, already accepted {}", e.game, e.got,
                               e.have);
          },
          [](const SequenceConflict& e) {
            return fmt::format("conflicting documents with sequence {} in {}", e.seq, e.scope);
          },
          [](const UnauthorizedDowngrade& e) {
            return fmt::format("release {} is older than installed {} and is not an authorized rollback",
                               e.got, e.installed);
          },
          [](const Malformed& e) { return fmt::format("malformed document: {}", e.text); },
      },
      v);
}

std::string_view CoreError::code() const {
  static constexpr std::string_view kCodes[] = {"invalid",
                                                "unsafe_path",
                                                "bad_signature",
                                                "untrusted_key",
                                                "document_mismatch",
                                                "sequence_rollback",
                                                "generation_rollback",
                                                "sequence_conflict",
                                                "unauthorized_downgrade",
                                                "malformed"};
  return kCodes[v.index()];
}

std::string CoreError::debug() const {
  auto q = [](const std::string& s) { return quote_untrusted(s); };
  return std::visit(overloaded{
                        [&](const Invalid& e) {
                          return fmt::format("Invalid {{ field: {}, reason: {} }}", q(e.field), q(e.reason));
                        },
                        [&](const UnsafePath& e) {
                          return fmt::format("UnsafePath {{ path: {}, reason: {} }}", q(e.path), q(e.reason));
                        },
                        [&](const BadSignature& e) { return fmt::format("BadSignature({})", q(e.text)); },
                        [&](const UntrustedKey& e) { return fmt::format("UntrustedKey({})", q(e.key_id)); },
                        [&](const Mismatch& e) {
                          return fmt::format("Mismatch {{ expected: {}, actual: {} }}", q(e.expected),
                                             q(e.actual));
                        },
                        [&](const SequenceRollback& e) {
                          return fmt::format("SequenceRollback {{ scope: {}, got: {}, have: {} }}",
                                             q(e.scope), e.got, e.have);
                        },
                        [&](const GenerationRollback& e) {
                          return fmt::format("GenerationRollback {{ game: {}, got: {}, have: {} }}",
                                             q(e.game), e.got, e.have);
                        },
                        [&](const SequenceConflict& e) {
                          return fmt::format("SequenceConflict {{ scope: {}, seq: {} }}", q(e.scope), e.seq);
                        },
                        [&](const UnauthorizedDowngrade& e) {
                          return fmt::format("UnauthorizedDowngrade {{ got: {}, installed: {} }}", q(e.got),
                                             q(e.installed));
                        },
                        [&](const Malformed& e) { return fmt::format("Malformed({})", q(e.text)); },
                    },
                    v);
}

}  // namespace ravn
