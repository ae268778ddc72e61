// A distribution server for tests: a real HTTP/1.1 server (keep-alive, optional TLS) on a
// loopback ephemeral port, serving documents and blobs from memory or from a folder, with
// Range and If-Range support and injectable faults. Every request is logged.
//
//   DistServer server;
//   server.put("/v1/catalog", catalog_json);
//   std::string digest = server.put_blob("game-a", bytes);   // GET /v1/games/game-a/blobs/<digest>
//   server.add_fault("/v1/catalog", Fault::status(503, R"({"error":"busy"})"));
//   ... client with origin server.origin() ...
//   EXPECT_EQ(server.requests().size(), 2u);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ravn::test {

// Where a held answer waits (Fault::held): the server arrives there with the request and
// answers once the test opens it, so a test can act while a request is surely in flight.
class FaultGate {
 public:
  // Blocks until the gate is open or `stopping` is set (the server's stop ends the wait).
  void arrive_and_wait(const std::atomic<bool>& stopping);
  // Blocks until a request arrived; false after a generous bound (a broken test must not hang).
  bool wait_arrived();
  void open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// One injected misbehaviour, applied to one response.
struct Fault {
  enum class Kind {
    Drop,          // head (full Content-Length) and `bytes` of the body, then a connection reset
    Truncate,      // head (full Content-Length) and `bytes` of the body, then a clean close
    ExtraBytes,    // the body followed by `bytes` more bytes, all counted in Content-Length
    Stall,         // head and `bytes` of the body, then silence for `delay`, then close
    StallHead,     // nothing at all for `delay` after the request, then close
    Trickle,       // the whole response, `bytes` at a time with `delay` between pieces
    TrickleHead,   // the normal answer with `bytes` filler header lines, its head sent one
                   // line at a time with `delay` between lines
    Status,        // status `status` with `body` (and Retry-After when set); with `bytes`
                   // set, the body goes `bytes` at a time with `delay` between pieces
    IgnoreRange,   // 200 with the whole body even to a ranged request
    ContentRange,  // 206 carrying `content_range` (none: no header), body from the requested offset
    Redirect,      // status `status` with Location `location`
    NoLength,      // no Content-Length: the body ends when the connection closes
    Delay,         // the normal answer, after `delay` (keeps requests in flight together)
    Held,          // the normal answer, once `gate` opens
  };
  Kind kind = Kind::Status;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds delay{0};
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> retry_after;
  std::optional<std::string> content_range;
  std::string location;
  std::shared_ptr<FaultGate> gate;
  // Sent after the answer's own headers, whatever the kind (repeats of a header included).
  std::vector<std::pair<std::string, std::string>> extra_headers;

  static Fault drop_after(std::uint64_t k) { return {.kind = Kind::Drop, .bytes = k}; }
  static Fault truncate_after(std::uint64_t k) { return {.kind = Kind::Truncate, .bytes = k}; }
  static Fault extra_bytes(std::uint64_t n) { return {.kind = Kind::ExtraBytes, .bytes = n}; }
  static Fault stall_after(std::uint64_t k, std::chrono::milliseconds d) {
    return {.kind = Kind::Stall, .bytes = k, .delay = d};
  }
  static Fault stall_head(std::chrono::milliseconds d) { return {.kind = Kind::StallHead, .delay = d}; }
  static Fault trickle(std::uint64_t piece, std::chrono::milliseconds d) {
    return {.kind = Kind::Trickle, .bytes = piece, .delay = d};
  }
  static Fault with_status(std::uint16_t s, std::string body = {},
                           std::optional<std::string> retry_after = {}) {
    return {
        .kind = Kind::Status, .status = s, .body = std::move(body), .retry_after = std::move(retry_after)};
  }
  static Fault trickle_head(std::uint64_t filler_lines, std::chrono::milliseconds d) {
    return {.kind = Kind::TrickleHead, .bytes = filler_lines, .delay = d};
  }
  static Fault status_trickle(std::uint16_t s, std::string body, std::uint64_t piece,
                              std::chrono::milliseconds d) {
    return {.kind = Kind::Status, .bytes = piece, .delay = d, .status = s, .body = std::move(body)};
  }
  static Fault delay_answer(std::chrono::milliseconds d) { return {.kind = Kind::Delay, .delay = d}; }
  static Fault held(std::shared_ptr<FaultGate> g) { return {.kind = Kind::Held, .gate = std::move(g)}; }
  static Fault no_length() { return {.kind = Kind::NoLength}; }
  static Fault ignore_range() { return {.kind = Kind::IgnoreRange}; }
  static Fault bad_content_range(std::optional<std::string> value) {
    return {.kind = Kind::ContentRange, .content_range = std::move(value)};
  }
  static Fault redirect(std::string location, std::uint16_t s = 302) {
    return {.kind = Kind::Redirect, .status = s, .location = std::move(location)};
  }
  // This fault with `name: value` added to the head.
  Fault with_header(std::string name, std::string value) && {
    extra_headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

// What the server saw of one request and what it answered.
struct RequestRecord {
  std::string method;
  std::string path;  // the request target as sent (query included)
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::uint16_t status = 0;
  std::size_t connection = 0;  // 1-based number of the connection it came on

  std::optional<std::string> header(std::string_view lower_name) const;
};

// Certificate files for a TLS server (see test_ca.hpp).
struct TlsFiles {
  std::filesystem::path cert_file;  // PEM, the server certificate (chain)
  std::filesystem::path key_file;   // PEM, its private key
};

class DistServer {
 public:
  DistServer();
  explicit DistServer(std::optional<TlsFiles> tls);
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  // "http://127.0.0.1:{port}" (https for a TLS server).
  std::string origin() const;
  std::uint16_t port() const { return port_; }

  // Serves `body` at `path` (no query); `etag` is sent quoted and honoured by If-Range.
  void put(std::string path, std::string body, std::optional<std::string> etag = std::nullopt);
  // Serves a blob at /v1/games/{game_id}/blobs/{sha256} with its digest as ETag; returns the digest.
  std::string put_blob(std::string_view game_id, std::string bytes);
  // Serves the files below `root` for paths not put in memory.
  void serve_folder(std::filesystem::path root);

  // Applies `fault` to the next `times` requests of `path` (0 = every one from now on); the
  // path "*" matches every request. The first matching entry added applies.
  void add_fault(std::string path, Fault fault, std::size_t times = 1);
  // Applies `fault` to the n-th request the server receives (1-based, all paths counted).
  void add_fault_at(std::size_t n, Fault fault);
  void clear_faults();

  std::vector<RequestRecord> requests() const;
  std::vector<RequestRecord> requests_for(std::string_view path) const;
  // Waits until `path` (no query) has been requested `n` times; false when that has not
  // happened within a minute, so a broken test cannot hang the suite.
  bool wait_for_requests(std::string_view path, std::size_t n = 1) const;
  // The most requests being answered at one time so far.
  std::size_t max_in_flight() const { return max_in_flight_.load(); }
  std::size_t connections() const { return connections_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> max_in_flight_{0};
  std::atomic<std::size_t> connections_{0};
};

// SHA-256 of bytes as 64 lowercase hex characters.
std::string sha256_hex_of(std::string_view bytes);

}  // namespace ravn::test
