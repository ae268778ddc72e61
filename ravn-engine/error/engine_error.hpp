// EngineError: the one failure type of the engine and everything beneath it (transport,
// install transactions, and the document and rollback checks it wraps). Callers above the
// engine look only at the code word, the display message and the variant itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/fs/fs.hpp"
#include "ravn-core/error/core_error.hpp"

namespace ravn {

using IoError = platform::IoError;
using IoErrorKind = platform::IoErrorKind;

struct EngineError {
  // A transport failure talking to the distribution server; the transport's own message.
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  // A status no other variant covers; `code` is the server's error code or a retry hint.
  struct Http {
    std::uint16_t status = 0;
    std::optional<std::string> code;
    friend bool operator==(const Http&, const Http&) = default;
  };
  // The server answered 404.
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  // A document, path or rollback rule refused something; the core error unchanged.
  struct Core {
    CoreError error;
    friend bool operator==(const Core&, const Core&) = default;
  };
  // A file-system operation failed at `path`.
  struct Io {
    std::filesystem::path path;
    IoError source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // Items in the install folder the transaction would overwrite (relative path texts).
  struct Conflicts {
    std::vector<std::string> paths;
    friend bool operator==(const Conflicts&, const Conflicts&) = default;
  };
  struct InsufficientSpace {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    friend bool operator==(const InsufficientSpace&, const InsufficientSpace&) = default;
  };
  struct GameRunning {
    friend bool operator==(const GameRunning&, const GameRunning&) = default;
  };
  // Another process or operation holds the install folder's lock.
  struct Busy {
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  // Data did not match its digest or size; the text names what failed.
  struct Integrity {
    std::string text;
    friend bool operator==(const Integrity&, const Integrity&) = default;
  };
  // The install location is refused; the text says why.
  struct UnsafeLocation {
    std::string text;
    friend bool operator==(const UnsafeLocation&, const UnsafeLocation&) = default;
  };
  // The install folder holds another title (the game id found).
  struct WrongGame {
    std::string game_id;
    friend bool operator==(const WrongGame&, const WrongGame&) = default;
  };
  struct NotInstalled {
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
  };
  // The release requires a newer launcher (the required version).
  struct LauncherTooOld {
    std::string version;
    friend bool operator==(const LauncherTooOld&, const LauncherTooOld&) = default;
  };
  // A crash checkpoint of the journal fired (test hook); the label is a static text.
  struct InjectedCrash {
    std::string_view label;
    friend bool operator==(const InjectedCrash&, const InjectedCrash&) = default;
  };

  using Variant = std::variant<Network, Http, NotFound, Core, Io, Conflicts, InsufficientSpace, GameRunning,
                               Busy, Cancelled, Paused, Integrity, UnsafeLocation, WrongGame, NotInstalled,
                               LauncherTooOld, InjectedCrash>;
  Variant v;

  // Implicit from any variant, and from a CoreError (wrapped whole as Core).
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, EngineError> &&
           !std::is_same_v<std::remove_cvref_t<T>, CoreError> && std::is_constructible_v<Variant, T>)
      EngineError(T&& value)
      : v(std::forward<T>(value)) {}                   // NOLINT: implicit by design
  EngineError(CoreError e) : v(Core{std::move(e)}) {}  // NOLINT: implicit by design

  // An I/O failure at a path.
  static EngineError io(std::filesystem::path path, IoError source);
  static EngineError io(std::filesystem::path path, IoErrorKind kind, std::string message);
  static EngineError unsafe_location(std::string text);

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v);
  }

  // The stable snake_case code word ("io", "http_503", "document_mismatch", ...).
  std::string code() const;
  // The English message used in logs and as the detail of failures.
  std::string display() const;
  // The structural form for logs; `pretty` puts each field on its own line.
  std::string debug(bool pretty = false) const;
  // Whether retrying the operation can help (network, HTTP, I/O, space, running game, busy,
  // integrity); documents, conflicts, user stops, refused locations and an I/O failure for a
  // name or path too long for the system are not retryable.
  bool retryable() const;
  // The underlying cause: the I/O error of `Io`, nothing for every other variant.
  const IoError* cause() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const EngineError& e) { return os << e.display(); }
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace ravn
