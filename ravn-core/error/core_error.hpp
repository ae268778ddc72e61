// CoreError: the one error type of ravn-core. Every fallible operation on documents,
// paths, digests, signatures, the trust file and the rollback rules returns either its
// result or a CoreError. Display texts and code words are part of the user-facing
// vocabulary and come only from here.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace ravn {

struct CoreError {
  struct Invalid {
    std::string field;
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct UnsafePath {
    std::string path;
    std::string reason;
    friend bool operator==(const UnsafePath&, const UnsafePath&) = default;
  };
  struct BadSignature {
    std::string text;
    friend bool operator==(const BadSignature&, const BadSignature&) = default;
  };
  struct UntrustedKey {
    std::string key_id;
    friend bool operator==(const UntrustedKey&, const UntrustedKey&) = default;
  };
  struct Mismatch {
    std::string expected;
    std::string actual;
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
  };
  struct SequenceRollback {
    std::string scope;
    std::uint64_t got;
    std::uint64_t have;
    friend bool operator==(const SequenceRollback&, const SequenceRollback&) = default;
  };
  struct GenerationRollback {
    std::string game;
    std::uint64_t got;
    std::uint64_t have;
    friend bool operator==(const GenerationRollback&, const GenerationRollback&) = default;
  };
  struct SequenceConflict {
    std::string scope;
    std::uint64_t seq;
    friend bool operator==(const SequenceConflict&, const SequenceConflict&) = default;
  };
  struct UnauthorizedDowngrade {
    std::string got;
    std::string installed;
    friend bool operator==(const UnauthorizedDowngrade&, const UnauthorizedDowngrade&) = default;
  };
  struct Malformed {
    std::string text;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };

  using Variant = std::variant<Invalid, UnsafePath, BadSignature, UntrustedKey, Mismatch, SequenceRollback,
                               GenerationRollback, SequenceConflict, UnauthorizedDowngrade, Malformed>;
  Variant v;

  // Implicit from any one of the variants, and from nothing else.
  template <class T>
  requires std::is_constructible_v<Variant, T> &&
      (!std::is_same_v<std::remove_cvref_t<T>, CoreError>)CoreError(T&& value)
      : v(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  static CoreError invalid(std::string_view field, std::string_view reason);
  static CoreError unsafe_path(std::string_view path, std::string_view reason);
  static CoreError invalid_total_size(std::string reason);
  static CoreError malformed(std::string text);
  static CoreError bad_signature(std::string text);
  // The signature library's own error is discarded: callers never show it.
  static CoreError signature_mismatch();

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }

  std::string display() const;    // the user-facing message
  std::string_view code() const;  // the stable snake_case code word
  std::string debug() const;      // structural form for logs

  friend bool operator==(const CoreError&, const CoreError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.display(); }
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// The quoted form of an untrusted text: between double quotes, with quotes, backslashes,
// tab, line feed, carriage return and NUL escaped, and grapheme-extending and
// non-printable characters written as \u{hex}. A byte that is not valid UTF-8 (file
// names read from disk can hold any bytes) is written as \x followed by two hex digits.
// (Not named "quoted": an unqualified call with a std::string would find std::quoted
// through argument-dependent lookup and print the text raw.)
std::string quote_untrusted(std::string_view text);

}  // namespace ravn
