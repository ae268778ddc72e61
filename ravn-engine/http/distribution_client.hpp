// DistributionClient: the engine's connection to the distribution server.
//
// One client is built at start-up for the distribution origin and shared by every request
// (catalog, release documents, blobs) from any thread. It speaks HTTPS only (plain http
// only to a loopback origin when explicitly allowed), follows at most four redirects and
// only within the origin, and never lets a server URL reach an error text.
//
// Run-time model: every request is a plain blocking call made on a worker thread. A blob
// response is handed back as soon as its head is in; its body is then pulled chunk by chunk
// with `HttpResponse::next_chunk`, each wait of which is bounded by the read time-out and
// can be interrupted by a stop check (polled every few tens of milliseconds, and at once
// after `HttpResponse::interrupt`). The read time-out bounds the whole response head as one
// wait, so a head that trickles in line by line cannot hold a request open for ever.
//
// Connections are pooled inside the client: a finished exchange returns its connection for
// the next request, so many small blob requests reuse a few connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravn-core/hash/hash.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/http/url.hpp"

namespace ravn {

// Settings a test may change. Production code uses the defaults and never sets the CA file.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest wait for more response data (the head or the next piece of the body); it is
  // not a limit on the whole transfer.
  std::chrono::milliseconds read_timeout{60'000};
  // Tests only: trust the certificate authority in this PEM file instead of the system's.
  std::filesystem::path test_ca_file;
  // Off: `get` returns a redirect answer as it is, for the caller to refuse (the launcher's
  // self-update follows no redirect).
  bool follow_redirects = true;
};

// Polled while waiting for response data (the head, the body, an error body); returning
// true stops the wait. Empty = never.
using StopCheck = std::function<bool()>;

// Caps on bodies read into memory. A longer body is refused (Network kBodyTooLarge) as soon
// as the cap is passed, or at once when the announced Content-Length exceeds it.
inline constexpr std::string_view kBodyTooLarge = "response body too large";
inline constexpr std::uint64_t kErrorBodyCap = 64ull * 1024;
inline constexpr std::uint64_t kReleaseBodyCap = 96ull * 1024 * 1024;
inline constexpr std::uint64_t kCatalogBodyCap = 256ull * 1024 * 1024;

namespace http::detail {
class Transfer;
}

// A received response: status and headers read, body not yet read. Move-only. Dropping it
// before the body has been read abandons the transfer (its connection is closed).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The first value of a header (name compared without case), exactly as received (no
  // trimming beyond the surrounding blanks). None when absent.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in the order received; empty when absent.
  std::vector<std::string> header_values(std::string_view name) const;
  // The announced body length, when the server sent one.
  std::optional<std::uint64_t> content_length() const;

  // Waits for the next piece of the body. Returns a non-empty chunk, or none at the end of
  // the body. Errors:
  //  - `Network` for a transport failure or a wait longer than the read time-out (the text
  //    never holds the URL);
  //  - `Cancelled` when `stop` returned true during the wait (the transfer stays open and a
  //    later call may go on waiting; the caller decides between pause and cancel and
  //    normally drops the response, which ends the transfer).
  // After a Network error or the end of the body, further calls return the same outcome.
  // The read time-out counts from the start of each call, so time the caller spends
  // between calls (writing, hashing, bandwidth waits) never counts against it.
  EngineResult<std::optional<std::string>> next_chunk(const StopCheck& stop = {});

  // Reads the rest of the body into memory. More than `cap` bytes (or an announced
  // Content-Length above it) is `Network` "response body too large"; other errors as for
  // `next_chunk`.
  EngineResult<std::string> read_to_end(std::uint64_t cap, const StopCheck& stop = {});

  // Wakes a `next_chunk` wait in progress on another thread, so that it tests its stop check
  // at once instead of at its next poll (a wait that starts later is not affected). Safe to
  // call from any thread while the response lives; the stop callback of an operation.
  void interrupt() const;

 private:
  friend class DistributionClient;
  explicit HttpResponse(std::unique_ptr<http::detail::Transfer> t);
  std::unique_ptr<http::detail::Transfer> t_;
};

// A blob answer whose body is still unread. `resumed` is true exactly for 206: the body
// continues the blob at the requested offset. False: the body is the whole blob from byte
// 0 (also when a ranged request was answered 200), so the caller must drop what it holds.
struct BlobResponse {
  HttpResponse response;
  bool resumed = false;
};

// The JSON body of a failed request as read here: only its "error" text.
struct ErrorBody {
  std::string error;
};

// Decodes an error body: one JSON object with a text member "error", only whitespace after
// it. None for anything else.
std::optional<ErrorBody> decode_error_body(std::string_view body);

// Returns a 2xx response untouched (body unread). Otherwise reads the error body (at most
// `kErrorBodyCap` bytes; a longer or unreadable one counts as absent) and returns NotFound
// for 404, else Http{status, code} where code is the body's "error" text, else
// "retry-after={}" with the (first) Retry-After header, else none. `stop` is polled while
// the error body arrives: when it fires the result is Cancelled.
EngineResult<HttpResponse> check_response(HttpResponse response, const StopCheck& stop = {});

// Parses the start offset of a Content-Range value "bytes {first}-..." (the checks the blob
// request makes); exposed for tests.
bool content_range_starts_at(std::string_view value, std::uint64_t offset);

class DistributionClient {
 public:
  // Validates the origin and builds the client. Errors: UnsafeLocation "bad distribution
  // origin: {}" (not an absolute URL), UnsafeLocation "distribution origin must be https:
  // {}" (another scheme, no authority, user information), Network when the client cannot
  // be built (for example a user agent that cannot be a header value).
  static EngineResult<DistributionClient> create(std::string_view origin, bool allow_insecure_localhost,
                                                 std::string_view user_agent, ClientOptions options = {});

  // The normalised origin.
  const http::Url& origin() const;
  // The origin joined with an absolute path (origin's path, query and fragment replaced).
  std::string url(std::string_view absolute_path) const;

  // The document requests. `stop` is polled during every wait (head, body, error body) and
  // ends the request with Cancelled; leave it empty to let the request run to its end.
  //
  // GET "/v1/catalog": the whole body (at most kCatalogBodyCap bytes) of a 2xx answer.
  // Statuses map as `check_response`; transport failures are Network.
  EngineResult<std::string> fetch_catalog_body(const StopCheck& stop = {}) const;
  // The same request, its body read with the strict JSON reader as one `Doc` (the catalog
  // record, read by the catalog module) with only whitespace after it; a body that is not
  // one is Network "error decoding response body".
  template <class Doc>
  EngineResult<Doc> fetch_catalog_as(const StopCheck& stop = {}) const {
    auto body = fetch_catalog_body(stop);
    if (!body) return std::unexpected(body.error());
    return read_json_body<Doc>(*body);
  }
  // GET "/v1/games/{game}/releases/{build}": the whole body (at most kReleaseBodyCap).
  EngineResult<std::string> fetch_release_body(std::string_view game_id, std::string_view build_id,
                                               const StopCheck& stop = {}) const;
  // The same request, its body read as one Envelope (only whitespace after it); a body that
  // is not one is Network "error decoding response body". Checking the document inside is
  // the caller's.
  EngineResult<Envelope> fetch_release(std::string_view game_id, std::string_view build_id,
                                       const StopCheck& stop = {}) const;

  // GET "/v1/games/{game}/blobs/{sha256}". With `offset` > 0 it sends Range "bytes={offset}-"
  // and If-Range with the digest in double quotes. Returns once the head is in:
  //   416 -> Integrity "range not satisfiable (partial file larger than blob)";
  //   other non-2xx -> as `check_response`;
  //   206 whose Content-Range does not start at `offset` -> Integrity "unexpected
  //   Content-Range {}" (the header quoted; absent shows as ""); a repeated Content-Range
  //   counts by its first value, and one with two different values is refused the same
  //   way, quoting the first value that differs;
  //   otherwise the BlobResponse, its body unread: pull it with `response.next_chunk(stop)`.
  // `stop` is polled while waiting for the head and for an error body, giving Cancelled
  // when it fires; leave it empty to let the request run until its head arrives.
  //
  // Streaming a blob into a part file, for example:
  //   auto blob = client.get_blob(game_id, sha256, offset);
  //   if (!blob) return std::unexpected(blob.error());
  //   if (offset > 0 && !blob->resumed) { /* whole blob from 0: truncate, restart hash */ }
  //   while (true) {
  //     auto chunk = blob->response.next_chunk(stop);   // Cancelled when stop() fires
  //     if (!chunk) return std::unexpected(chunk.error());
  //     if (!*chunk) break;                             // end of body
  //     /* check size, pace, write, hash and count **chunk */
  //   }
  EngineResult<BlobResponse> get_blob(std::string_view game_id, const Sha256Hex& sha256, std::uint64_t offset,
                                      const StopCheck& stop = {}) const;

  // A GET of any absolute path of the origin with extra headers, following the redirect
  // rule; the response is returned whatever its status. The building block of the above.
  EngineResult<HttpResponse> get(std::string_view absolute_path,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                                 const StopCheck& stop = {}) const;

  // Reads a fetched body as one JSON document of type `Doc`, only whitespace after it; a
  // body that does not read is Network "error decoding response body".
  template <class Doc>
  static EngineResult<Doc> read_json_body(std::string_view body) {
    return decode_body(body, [](std::string_view bytes) -> std::optional<Doc> {
      auto doc = json::read_document<Doc>(bytes);
      if (!doc) return std::nullopt;
      return std::move(*doc);
    });
  }

  // Decodes a fetched body with `decode` (returning an optional record); a body that does
  // not decode is Network "error decoding response body".
  template <class Decode>
  static auto decode_body(std::string_view body, Decode&& decode)
      -> EngineResult<typename std::invoke_result_t<Decode, std::string_view>::value_type> {
    auto value = std::forward<Decode>(decode)(body);
    if (!value) return std::unexpected(EngineError{EngineError::Network{"error decoding response body"}});
    return std::move(*value);
  }

  struct Impl;

 private:
  explicit DistributionClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  EngineResult<std::string> fetch_document(std::string_view path, std::uint64_t cap,
                                           const StopCheck& stop) const;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace ravn
