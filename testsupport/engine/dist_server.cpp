#include "testsupport/engine/dist_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "ravn-core/unicode/unicode.hpp"

namespace ravn::test {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Shared, not copied, by each request: a catalog at the title cap is over 100 MB, and the
// benchmarks measure the memory of the launcher beside this server.
struct Resource {
  std::shared_ptr<const std::string> body;
  std::optional<std::string> etag;
};

// A socket, plain or wrapped in TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() { close(false); }

  // Reads some bytes, waiting in slices so that `stopping` is seen. 0 = closed or stopping.
  std::size_t read_some(char* buf, std::size_t cap, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r == 0) continue;
        if (r < 0) return 0;
      }
      if (ssl_) {
        int n = SSL_read(ssl_, buf, static_cast<int>(cap));
        if (n > 0) return static_cast<std::size_t>(n);
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        return 0;
      }
      ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      return 0;
    }
    return 0;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      } else {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // Closes the connection; `reset` sends a TCP reset instead of a clean close.
  void close(bool reset) {
    if (fd_ < 0) return;
    if (ssl_) {
      if (!reset) SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      ::shutdown(fd_, SHUT_WR);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  SSL* ssl_;
};

struct Request {
  std::string method, target, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Parses "bytes=N-" or "bytes=N-M". None for anything else (the header is then ignored).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(const std::string& v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  std::string spec = v.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
  std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  auto digits = [](const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); };
  if (!digits(first) || (!last.empty() && !digits(last))) return std::nullopt;
  std::optional<std::uint64_t> end;
  if (!last.empty()) end = std::stoull(last);
  return std::pair{std::stoull(first), end};
}

}  // namespace

std::optional<std::string> RequestRecord::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

std::string sha256_hex_of(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

void FaultGate::arrive_and_wait(const std::atomic<bool>& stopping) {
  std::unique_lock lock(mutex_);
  arrived_ = true;
  cv_.notify_all();
  // The stop flag has no waker of its own: look at it now and then.
  while (!open_ && !stopping.load()) cv_.wait_for(lock, std::chrono::milliseconds(20));
}

bool FaultGate::wait_arrived() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_; });
}

void FaultGate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

struct DistServer::Impl {
  DistServer* owner = nullptr;
  int listen_fd = -1;
  SSL_CTX* ssl_ctx = nullptr;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, Resource> resources;
  std::optional<std::filesystem::path> folder;
  struct PathFault {
    std::string path;
    Fault fault;
    std::size_t left;  // 0 = unlimited
  };
  std::deque<PathFault> path_faults;
  std::map<std::size_t, Fault> nth_faults;
  std::size_t request_count = 0;
  std::vector<RequestRecord> log;
  std::condition_variable logged;  // notified for each request added to `log`
  std::vector<std::thread> workers;
  std::vector<int> open_fds;
  std::size_t in_flight = 0;

  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::size_t number = ++owner->connections_;
      std::lock_guard lock(mutex);
      open_fds.push_back(fd);
      workers.emplace_back([this, fd, number] { serve_connection(fd, number); });
    }
  }

  void serve_connection(int fd, std::size_t number) {
    SSL* ssl = nullptr;
    if (ssl_ctx) {
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        forget_fd(fd);
        ::close(fd);
        return;
      }
    }
    Conn conn(fd, ssl);
    bool reset = false;
    std::string buffer;
    char chunk[16384];
    while (!stopping.load()) {
      auto head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        std::size_t n = conn.read_some(chunk, sizeof chunk, stopping);
        if (n == 0) break;
        buffer.append(chunk, n);
        continue;
      }
      Request req;
      if (!parse_request(buffer.substr(0, head_end), req)) break;
      buffer.erase(0, head_end + 4);
      End end = answer(conn, req, number);
      if (end != End::Keep) {
        reset = end == End::Reset;
        break;
      }
    }
    forget_fd(fd);
    conn.close(reset);
  }

  void forget_fd(int fd) {
    std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
  }

  static bool parse_request(const std::string& head, Request& req) {
    std::istringstream in(head);
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream first(trim(line));
    std::string version;
    first >> req.method >> req.target >> version;
    if (req.method.empty() || req.target.empty()) return false;
    req.path = req.target.substr(0, req.target.find('?'));
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(unicode::ascii_lowercase(trim(line.substr(0, colon))),
                               trim(line.substr(colon + 1)));
    }
    return true;
  }

  // Sleeps up to `d`, waking early when the server stops.
  void nap(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(10), d));
  }

  std::optional<Fault> take_fault(const std::string& path, std::size_t n) {
    if (auto it = nth_faults.find(n); it != nth_faults.end()) {
      Fault f = it->second;
      nth_faults.erase(it);
      return f;
    }
    for (auto it = path_faults.begin(); it != path_faults.end(); ++it) {
      if (it->path != path && it->path != "*") continue;
      Fault f = it->fault;
      if (it->left == 1) {
        path_faults.erase(it);
      } else if (it->left > 1) {
        --it->left;
      }
      return f;
    }
    return std::nullopt;
  }

  std::optional<Resource> find(const std::string& path) {
    if (auto it = resources.find(path); it != resources.end()) return it->second;
    if (folder && path.find("..") == std::string::npos && path.starts_with("/")) {
      std::ifstream in(*folder / path.substr(1), std::ios::binary);
      if (in && !std::filesystem::is_directory(*folder / path.substr(1))) {
        std::ostringstream ss;
        ss << in.rdbuf();
        return Resource{std::make_shared<const std::string>(ss.str()), std::nullopt};
      }
    }
    return std::nullopt;
  }

  enum class End { Keep, Close, Reset };

  // Answers one request; says how the connection goes on.
  End answer(Conn& conn, const Request& req, std::size_t connection) {
    std::optional<Fault> fault;
    std::optional<Resource> resource;
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      index = ++request_count;
      fault = take_fault(req.path, index);
      resource = find(req.path);
      RequestRecord rec{req.method,  req.target, req.header("range"), req.header("if-range"),
                        req.headers, 0,          connection};
      log.push_back(std::move(rec));
      logged.notify_all();
      ++in_flight;
      std::size_t seen = owner->max_in_flight_.load();
      while (in_flight > seen && !owner->max_in_flight_.compare_exchange_weak(seen, in_flight)) {
      }
    }
    End end = respond(conn, req, fault, resource, index);
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    if (end == End::Keep && unicode::ascii_lowercase(req.header("connection").value_or("")) == "close")
      return End::Close;
    return end;
  }

  void set_status(std::size_t index, std::uint16_t status) {
    std::lock_guard lock(mutex);
    log[index - 1].status = status;  // the log grows in request order
  }

  static End keep_if(bool ok) { return ok ? End::Keep : End::Close; }

  // Writes `body` `piece` bytes at a time with `delay` after each piece.
  End trickle(Conn& conn, std::string_view body, std::uint64_t piece, std::chrono::milliseconds delay) {
    piece = std::max<std::uint64_t>(piece, 1);
    for (std::uint64_t at = 0; at < body.size() && !stopping.load(); at += piece) {
      if (!conn.write_all(body.substr(at, piece))) return End::Close;
      nap(delay);
    }
    return stopping.load() ? End::Close : End::Keep;
  }

  End respond(Conn& conn, const Request& req, const std::optional<Fault>& fault,
              const std::optional<Resource>& resource, std::size_t index) {
    using K = Fault::Kind;
    auto head_for = [&](std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body, std::optional<std::uint64_t> content_length = std::nullopt) {
      set_status(index, status);
      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
      for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
      if (fault)
        for (const auto& [n, v] : fault->extra_headers) head += n + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(content_length.value_or(body.size())) + "\r\n\r\n";
      return head;
    };

    if (fault && fault->kind == K::StallHead) {
      set_status(index, 0);
      nap(fault->delay);
      return End::Close;
    }
    if (fault && fault->kind == K::Delay) nap(fault->delay);
    if (fault && fault->kind == K::Held) fault->gate->arrive_and_wait(stopping);
    if (fault && fault->kind == K::Status) {
      std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
      if (fault->retry_after) h.emplace_back("Retry-After", *fault->retry_after);
      if (fault->bytes == 0)
        return keep_if(conn.write_all(head_for(fault->status, h, fault->body) + fault->body));
      if (!conn.write_all(head_for(fault->status, h, fault->body))) return End::Close;
      return trickle(conn, fault->body, fault->bytes, fault->delay);
    }
    if (fault && fault->kind == K::Redirect) {
      return keep_if(conn.write_all(head_for(fault->status, {{"Location", fault->location}}, "")));
    }
    if (!resource) {
      std::string body = R"({"error":"not_found"})";
      return keep_if(conn.write_all(head_for(404, {{"Content-Type", "application/json"}}, body) + body));
    }

    // The normal answer, with Range and If-Range.
    const std::string& full = *resource->body;
    std::uint16_t status = 200;
    std::uint64_t from = 0;
    std::uint64_t to = full.size();  // exclusive
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"}};
    if (resource->etag) headers.emplace_back("ETag", "\"" + *resource->etag + "\"");
    auto range = req.header("range") ? parse_range(*req.header("range")) : std::nullopt;
    if (range) {
      bool if_range_ok = true;
      if (auto ir = req.header("if-range"))
        if_range_ok = resource->etag && *ir == "\"" + *resource->etag + "\"";
      if (if_range_ok && !(fault && fault->kind == K::IgnoreRange)) {
        if (range->first >= full.size()) {
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(full.size()));
          return keep_if(conn.write_all(head_for(416, headers, "")));
        }
        status = 206;
        from = range->first;
        if (range->second) to = std::min<std::uint64_t>(*range->second + 1, full.size());
        headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
                                                  "/" + std::to_string(full.size()));
      }
    }
    if (fault && fault->kind == K::ContentRange) {
      status = 206;
      if (range) from = std::min<std::uint64_t>(range->first, full.size());
      std::erase_if(headers, [](const auto& h) { return h.first == "Content-Range"; });
      if (fault->content_range) headers.emplace_back("Content-Range", *fault->content_range);
    }
    if (!fault) {
      const std::string_view part = std::string_view(full).substr(from, to - from);
      if (part.size() > (1U << 16))
        return keep_if(conn.write_all(head_for(status, headers, part)) && conn.write_all(part));
      return keep_if(conn.write_all(head_for(status, headers, part) + std::string(part)));
    }
    std::string body = full.substr(from, to - from);

    switch (fault->kind) {
      case K::Drop:
      case K::Truncate: {
        std::string head = head_for(status, headers, body);
        conn.write_all(head + body.substr(0, std::min<std::uint64_t>(fault->bytes, body.size())));
        return fault->kind == K::Drop ? End::Reset : End::Close;
      }
      case K::NoLength: {
        std::string head = head_for(status, headers, body);
        head.erase(head.find("Content-Length:"));
        conn.write_all(head + "\r\n" + body);
        return End::Close;
      }
      case K::ExtraBytes: {
        body += std::string(fault->bytes, 'x');
        return keep_if(conn.write_all(head_for(status, headers, body) + body));
      }
      case K::Stall: {
        std::string head = head_for(status, headers, body);
        if (!conn.write_all(head + body.substr(0, std::min<std::uint64_t>(fault->bytes, body.size()))))
          return End::Close;
        nap(fault->delay);
        return End::Close;
      }
      case K::Trickle: {
        if (!conn.write_all(head_for(status, headers, body))) return End::Close;
        return trickle(conn, body, fault->bytes, fault->delay);
      }
      case K::TrickleHead: {
        for (std::uint64_t i = 0; i < fault->bytes; ++i)
          headers.emplace_back("X-Filler-" + std::to_string(i), "x");
        const std::string head = head_for(status, headers, body);
        for (std::size_t at = 0; at < head.size() && !stopping.load();) {
          const std::size_t end = head.find("\r\n", at) + 2;
          if (!conn.write_all(std::string_view(head).substr(at, end - at))) return End::Close;
          at = end;
          if (at < head.size()) nap(fault->delay);
        }
        if (stopping.load()) return End::Close;
        return keep_if(conn.write_all(body));
      }
      default:
        return keep_if(conn.write_all(head_for(status, headers, body) + body));
    }
  }
};

DistServer::DistServer() : DistServer(std::nullopt) {}

DistServer::DistServer(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);
  impl_->owner = this;
  if (tls) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ssl_ctx || SSL_CTX_use_certificate_chain_file(impl_->ssl_ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ssl_ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load the TLS certificate or key");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    throw std::runtime_error("test server: cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->listen_fd = fd;
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

DistServer::~DistServer() {
  impl_->stopping = true;
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

std::string DistServer::origin() const {
  return std::string(impl_->ssl_ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void DistServer::put(std::string path, std::string body, std::optional<std::string> etag) {
  std::lock_guard lock(impl_->mutex);
  impl_->resources[std::move(path)] =
      Resource{std::make_shared<const std::string>(std::move(body)), std::move(etag)};
}

std::string DistServer::put_blob(std::string_view game_id, std::string bytes) {
  std::string digest = sha256_hex_of(bytes);
  put("/v1/games/" + std::string(game_id) + "/blobs/" + digest, std::move(bytes), digest);
  return digest;
}

void DistServer::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = std::move(root);
}

void DistServer::add_fault(std::string path, Fault fault, std::size_t times) {
  std::lock_guard lock(impl_->mutex);
  impl_->path_faults.push_back({std::move(path), std::move(fault), times});
}

void DistServer::add_fault_at(std::size_t n, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->nth_faults[n] = std::move(fault);
}

void DistServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->path_faults.clear();
  impl_->nth_faults.clear();
}

std::vector<RequestRecord> DistServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

bool DistServer::wait_for_requests(std::string_view path, std::size_t n) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->logged.wait_for(lock, std::chrono::seconds(60), [&] {
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& r) {
             return r.path.substr(0, r.path.find('?')) == path;
           })) >= n;
  });
}

std::vector<RequestRecord> DistServer::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RequestRecord> out;
  for (const auto& r : impl_->log)
    if (r.path.substr(0, r.path.find('?')) == path) out.push_back(r);
  return out;
}

}  // namespace ravn::test
