// URLs as the distribution client needs them: absolute URLs parsed by the rules browsers
// use (the WHATWG URL Standard), references resolved against a base, the origin
// comparison and the redirect rule built on it. Nothing here touches the network.
//
//   auto origin = http::parse_url("https://Dist.Example.com:443/x");   // https://dist.example.com/x
//   auto target = http::parse_url("/v1/catalog", &*origin);            // resolved against it
//   bool same = http::same_origin(*origin, *target);                    // true
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravn::http {

// An absolute URL reduced to what the client needs: special schemes (http, https, ws, wss,
// ftp, file) are parsed in full with scheme and host lower-cased, IPv4/IPv6 hosts
// normalised, the default port dropped and an empty path written as "/"; other schemes
// keep their text after the colon.
struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string username;  // percent-encoded as written
  std::string password;
  std::optional<std::string> host;      // serialised host ("example.com", "127.0.0.1", "[::1]")
  std::optional<std::uint16_t> port;    // only a written, non-default port
  std::string path;                     // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque = false;                  // scheme:data form (no authority)
  bool slash_after_colon = false;       // the input had "/" (or "\") directly after "scheme:"

  // The normalised text form.
  std::string href() const;
  // The written port, else the scheme's default port (443 https, 80 http, ...), else none.
  std::optional<std::uint16_t> effective_port() const;
};

// Parses `input` as an absolute URL, or as a reference resolved against `base` when one is
// given. The error is the parser's reason ("relative URL without a base", "invalid port
// number", ...).
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// Same scheme text, same host text (both absent counts as equal) and same port, where a
// missing port counts as the scheme's default port. Path, query, fragment and user
// information play no part.
bool same_origin(const Url& a, const Url& b);

// The decision for one redirect: `redirected` is how many URLs of the current request have
// redirected so far, this one included (1 at the first redirect). Returns none to follow,
// or the refusal text: "too many redirects" beyond the fourth redirect (checked first),
// "redirect to another origin refused" for a target outside `origin`.
std::optional<std::string> redirect_policy(const Url& origin, const Url& target, std::size_t redirected);

}  // namespace ravn::http
