// The distribution client on libcurl. Each request runs on one pooled session (a multi
// handle with one easy handle) driven by the calling thread, so a response can be handed
// back once its head is in and its body pulled piece by piece under the read time-out and
// the caller's stop check. Sessions keep their connections between requests.
#include "ravn-engine/http/distribution_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-core/unicode/unicode.hpp"

// An error body is an object with a text "error"; other members are skipped.
template <>
struct ravn::json::Record<ravn::ErrorBody> : ravn::json::Lenient {
  static constexpr bool array_form = false;
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto fields = std::tuple{field("error", &ErrorBody::error)};
};

namespace ravn {

using Clock = std::chrono::steady_clock;

namespace http::detail {

// One easy handle on its own multi handle; the multi handle's connection cache is what
// makes the next request on this session reuse the connection.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void destroy(Session& s) {
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);
  s = {};
}

}  // namespace http::detail

struct DistributionClient::Impl {
  http::Url origin;
  // The origin's href up to its path ("https://host:port"): a plain absolute path joins onto
  // it as text, so a request parses no URL.
  std::string origin_root;
  bool allow_insecure_localhost = false;
  std::string user_agent;
  ClientOptions options;

  mutable std::mutex mutex;  // guards `idle`
  mutable std::vector<http::detail::Session> idle;

  static constexpr std::size_t kMaxIdle = 32;

  ~Impl() {
    for (auto& s : idle) http::detail::destroy(s);
  }

  std::optional<http::detail::Session> acquire() const {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    http::detail::Session s{curl_multi_init(), curl_easy_init()};
    if (!s.multi || !s.easy) {
      http::detail::destroy(s);
      return std::nullopt;
    }
    return s;
  }

  void release(http::detail::Session s) const {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(s);
        return;
      }
    }
    http::detail::destroy(s);
  }
};

namespace {

EngineError network(std::string text) { return EngineError{EngineError::Network{std::move(text)}}; }

// Header values usable as text: visible ASCII, space and tab.
bool is_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || u == '\t';
  });
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_loopback_name(const http::Url& url) {
  return url.host && (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]");
}

std::once_flag g_global_init;

}  // namespace

namespace http::detail {

// One exchange on a leased session. Callbacks run inside curl_multi_perform on the thread
// that pumps, so no field needs a lock.
class Transfer {
 public:
  Transfer(std::shared_ptr<const DistributionClient::Impl> impl, Session s) : impl_(std::move(impl)), s_(s) {}

  ~Transfer() {
    // An unfinished transfer is abandoned: removing it closes its connection.
    if (added_) curl_multi_remove_handle(s_.multi, s_.easy);
    if (headers_list_) curl_slist_free_all(headers_list_);
    impl_->release(s_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the final response head.
  EngineResult<void> start(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const StopCheck& stop) {
    CURL* e = s_.easy;
    curl_easy_reset(e);
    const auto& o = impl_->options;
    bool ok = true;
    auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, impl_->user_agent.c_str()));
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    const char* protocols = impl_->allow_insecure_localhost ? "http,https" : "https";
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
    if (!o.test_ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, o.test_ca_file.c_str()));
    for (const auto& [name, value] : headers) {
      std::string line = name + ": " + value;
      headers_list_ = curl_slist_append(headers_list_, line.c_str());
    }
    if (headers_list_) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_list_));
    if (!ok) return std::unexpected(network("error building request"));
    if (curl_multi_add_handle(s_.multi, e) != CURLM_OK)
      return std::unexpected(network("error building request"));
    added_ = true;
    wait_since_ = Clock::now();
    auto r = pump([this] { return head_done_; }, stop);
    if (!r) return r;
    if (!head_done_) return std::unexpected(failure_or(network("error sending request: no response")));
    return {};
  }

  std::uint16_t status() const { return status_; }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
      if (unicode::equals_ascii_ci(n, name)) return v;
    return std::nullopt;
  }

  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [n, v] : headers_)
      if (unicode::equals_ascii_ci(n, name)) found.push_back(v);
    return found;
  }

  void interrupt() const { curl_multi_wakeup(s_.multi); }

  std::optional<std::uint64_t> content_length() const {
    curl_off_t len = -1;
    if (curl_easy_getinfo(s_.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(len);
  }

  EngineResult<std::optional<std::string>> next_chunk(const StopCheck& stop) {
    // Bytes that arrived before a failure are handed over first: a resumed download then
    // starts after them instead of fetching them again.
    if (failure_ && pending_.empty()) return std::unexpected(*failure_);
    if (pending_.empty() && !done_) {
      wait_since_ = Clock::now();
      // A stop ends the pump only while nothing is pending, so it never hides received bytes.
      if (auto r = pump([this] { return !pending_.empty(); }, stop); !r) return std::unexpected(r.error());
    }
    if (!pending_.empty()) {
      std::string chunk;
      chunk.swap(pending_);
      return chunk;
    }
    if (failure_) return std::unexpected(*failure_);
    return std::optional<std::string>{};
  }

  // Body bytes already handed to the caller.
  std::uint64_t delivered() const { return received_ - pending_.size(); }
  // Caps the rest of the body at `cap` bytes from now on.
  void set_cap(std::uint64_t cap) { cap_ = delivered() + cap; }
  bool over_cap() const { return cap_ && received_ > *cap_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    // A header line does not restart the read time-out: the whole head is one wait.
    if (line.starts_with("HTTP/")) {
      t->headers_.clear();
    } else if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->s_.easy, CURLINFO_RESPONSE_CODE, &code);
      // 1xx heads are skipped; 0 is the end of a proxy's CONNECT answer.
      if (code >= 200) {
        t->head_done_ = true;
        t->status_ = static_cast<std::uint16_t>(code);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    }
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->wait_since_ = Clock::now();
    if (t->cap_ && t->received_ + len > *t->cap_) {
      t->too_large_ = true;
      return 0;  // aborts the transfer
    }
    t->received_ += len;
    t->pending_.append(data, len);
    return len;
  }

  EngineError failure_or(EngineError fallback) { return failure_ ? *failure_ : fallback; }

  void finish(CURLcode result) {
    done_ = true;
    if (added_) {
      curl_multi_remove_handle(s_.multi, s_.easy);
      added_ = false;
    }
    if (too_large_) {
      failure_ = network(std::string(kBodyTooLarge));
    } else if (result != CURLE_OK) {
      std::string reason = curl_easy_strerror(result);
      failure_ = network((head_done_ ? "error reading response body: " : "error sending request: ") + reason);
    }
  }

  // Drives the transfer until `ready` holds, the transfer ends, the stop check fires or
  // the current wait exceeds the read time-out.
  template <class Ready>
  EngineResult<void> pump(Ready ready, const StopCheck& stop) {
    const auto read_timeout = impl_->options.read_timeout;
    while (true) {
      if (ready() || done_) return {};
      if (stop && stop()) return std::unexpected(EngineError{EngineError::Cancelled{}});
      int running = 0;
      if (curl_multi_perform(s_.multi, &running) != CURLM_OK) {
        failure_ = network("error sending request: internal error");
        finish(CURLE_OK);
        return {};
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(s_.multi, &queued)) {
        if (m->msg == CURLMSG_DONE) finish(m->data.result);
      }
      if (ready() || done_) return {};
      auto now = Clock::now();
      if (!connected_) {
        curl_off_t pre = 0;
        if (curl_easy_getinfo(s_.easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
          connected_ = true;
          wait_since_ = std::max(wait_since_, now);
        }
      } else if (now - wait_since_ > read_timeout) {
        failure_ = network(head_done_ ? "error reading response body: operation timed out"
                                      : "error sending request: operation timed out");
        done_ = true;
        if (added_) {
          curl_multi_remove_handle(s_.multi, s_.easy);
          added_ = false;
        }
        return {};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout - (now - wait_since_));
      int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 50));
      curl_multi_poll(s_.multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  std::shared_ptr<const DistributionClient::Impl> impl_;
  Session s_;
  curl_slist* headers_list_ = nullptr;
  bool added_ = false;
  bool head_done_ = false;
  bool done_ = false;
  bool connected_ = false;
  bool too_large_ = false;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string pending_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> cap_;
  Clock::time_point wait_since_{};
  std::optional<EngineError> failure_;
};

}  // namespace http::detail

// ---- HttpResponse ----------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<http::detail::Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return t_->status(); }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return t_->header(name); }
std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  return t_->header_values(name);
}
void HttpResponse::interrupt() const { t_->interrupt(); }
std::optional<std::uint64_t> HttpResponse::content_length() const { return t_->content_length(); }

EngineResult<std::optional<std::string>> HttpResponse::next_chunk(const StopCheck& stop) {
  return t_->next_chunk(stop);
}

EngineResult<std::string> HttpResponse::read_to_end(std::uint64_t cap, const StopCheck& stop) {
  if (auto len = content_length(); len && *len > t_->delivered() + cap)
    return std::unexpected(network(std::string(kBodyTooLarge)));
  t_->set_cap(cap);
  if (t_->over_cap()) return std::unexpected(network(std::string(kBodyTooLarge)));
  std::string body;
  // An announced length is allocated once: growing by doubling would hold up to three
  // times a large body at the moment of a copy.
  if (auto len = content_length(); len && *len > t_->delivered()) body.reserve(*len - t_->delivered());
  while (true) {
    auto chunk = t_->next_chunk(stop);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    if (body.size() + (*chunk)->size() > cap) return std::unexpected(network(std::string(kBodyTooLarge)));
    body += **chunk;
  }
}

// ---- response mapping ------------------------------------------------------------------

std::optional<ErrorBody> decode_error_body(std::string_view body) {
  // Read like any record: a repeated "error" or a byte-order mark makes the body unreadable
  // rather than picking one of its texts.
  auto decoded = json::read_document<ErrorBody>(body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

EngineResult<HttpResponse> check_response(HttpResponse response, const StopCheck& stop) {
  std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) return response;
  std::optional<std::string> retry_after = response.header("retry-after");
  if (retry_after && !is_header_text(*retry_after)) retry_after.reset();
  std::optional<ErrorBody> body;
  if (auto bytes = response.read_to_end(kErrorBodyCap, stop)) {
    body = decode_error_body(*bytes);
  } else if (bytes.error().is<EngineError::Cancelled>()) {
    return std::unexpected(std::move(bytes.error()));
  }
  if (status == 404) return std::unexpected(EngineError{EngineError::NotFound{}});
  EngineError::Http http{status, std::nullopt};
  if (body) {
    http.code = std::move(body->error);
  } else if (retry_after) {
    http.code = "retry-after=" + *retry_after;
  }
  return std::unexpected(EngineError{std::move(http)});
}

bool content_range_starts_at(std::string_view value, std::uint64_t offset) {
  return value.starts_with("bytes " + std::to_string(offset) + "-");
}

// ---- DistributionClient ----------------------------------------------------------------

EngineResult<DistributionClient> DistributionClient::create(std::string_view origin,
                                                            bool allow_insecure_localhost,
                                                            std::string_view user_agent,
                                                            ClientOptions options) {
  // Process-wide TLS and transport set-up, once; a failure leaves whatever is in place.
  std::call_once(g_global_init, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto parsed = http::parse_url(origin);
  if (!parsed)
    return std::unexpected(EngineError::unsafe_location("bad distribution origin: " + parsed.error()));
  bool scheme_ok = parsed->scheme == "https" ||
                   (allow_insecure_localhost && parsed->scheme == "http" && is_loopback_name(*parsed));
  // The parsed URL must have an authority: its text goes on with "/" after the scheme's
  // colon (an opaque scheme:data form does not).
  const std::string normalised = parsed->href();
  const bool has_authority =
      normalised.size() > parsed->scheme.size() + 1 && normalised[parsed->scheme.size() + 1] == '/';
  if (!scheme_ok || !has_authority || !parsed->username.empty() || !parsed->password.empty()) {
    return std::unexpected(EngineError::unsafe_location("distribution origin must be https: " + normalised));
  }
  // libcurl would send a CR or LF of the user agent as it is: refuse it here.
  if (!is_header_text(user_agent))
    return std::unexpected(network("error building HTTP client: user agent is not a valid header value"));

  auto impl = std::make_shared<Impl>();
  impl->origin = std::move(*parsed);
  if (auto root = http::parse_url("/", &impl->origin); root) {
    impl->origin_root = root->href();
    impl->origin_root.pop_back();
  }
  impl->allow_insecure_localhost = allow_insecure_localhost;
  impl->user_agent = std::string(user_agent);
  impl->options = std::move(options);
  auto session = impl->acquire();
  if (!session) return std::unexpected(network("error building HTTP client: out of memory"));
  impl->release(*session);
  return DistributionClient(std::move(impl));
}

const http::Url& DistributionClient::origin() const { return impl_->origin; }

namespace {

// A path the URL parser would keep exactly as written: one leading '/' (two would name
// another host), then only unreserved characters and '/', and no "." or ".." segment.
bool is_plain_path(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path[1] == '/') return false;
  std::size_t segment = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view name = path.substr(segment, i - segment);
      if (name == "." || name == "..") return false;
      segment = i + 1;
      continue;
    }
    const char c = path[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved) return false;
  }
  return true;
}

}  // namespace

std::string DistributionClient::url(std::string_view absolute_path) const {
  if (!impl_->origin_root.empty() && is_plain_path(absolute_path)) {
    std::string joined;
    joined.reserve(impl_->origin_root.size() + absolute_path.size());
    return joined.append(impl_->origin_root).append(absolute_path);
  }
  auto joined = http::parse_url(absolute_path, &impl_->origin);
  if (!joined) {
    // A path starting with "/" always joins onto a parsed origin.
    fatal("static path joins");
  }
  return joined->href();
}

EngineResult<HttpResponse> DistributionClient::get(
    std::string_view absolute_path, const std::vector<std::pair<std::string, std::string>>& headers,
    const StopCheck& stop) const {
  // Parsed only when a redirect must be resolved against it.
  std::string current = url(absolute_path);
  std::size_t redirected = 0;
  while (true) {
    auto session = impl_->acquire();
    if (!session) return std::unexpected(network("error sending request: out of memory"));
    auto transfer = std::make_unique<http::detail::Transfer>(impl_, *session);
    if (auto r = transfer->start(current, headers, stop); !r) return std::unexpected(r.error());
    std::uint16_t status = transfer->status();
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = redirect ? transfer->header("location") : std::nullopt;
    if (!location || !impl_->options.follow_redirects) return HttpResponse(std::move(transfer));
    ++redirected;
    auto base = http::parse_url(current);
    if (!base) return std::unexpected(network("error building request"));
    auto target = http::parse_url(*location, &*base);
    // The refusal's reason stays out of the text, like the URL.
    if (!target || http::redirect_policy(impl_->origin, *target, redirected))
      return std::unexpected(network("error following redirect"));
    // Read a short redirect body so that its connection can serve the next request.
    (void)HttpResponse(std::move(transfer)).read_to_end(kErrorBodyCap, stop);
    current = target->href();
  }
}

EngineResult<std::string> DistributionClient::fetch_document(std::string_view path, std::uint64_t cap,
                                                             const StopCheck& stop) const {
  auto response = get(path, {}, stop);
  if (!response) return std::unexpected(response.error());
  auto checked = check_response(std::move(*response), stop);
  if (!checked) return std::unexpected(checked.error());
  return checked->read_to_end(cap, stop);
}

EngineResult<std::string> DistributionClient::fetch_catalog_body(const StopCheck& stop) const {
  return fetch_document("/v1/catalog", kCatalogBodyCap, stop);
}

EngineResult<std::string> DistributionClient::fetch_release_body(std::string_view game_id,
                                                                 std::string_view build_id,
                                                                 const StopCheck& stop) const {
  return fetch_document("/v1/games/" + std::string(game_id) + "/releases/" + std::string(build_id),
                        kReleaseBodyCap, stop);
}

EngineResult<Envelope> DistributionClient::fetch_release(std::string_view game_id, std::string_view build_id,
                                                         const StopCheck& stop) const {
  auto body = fetch_release_body(game_id, build_id, stop);
  if (!body) return std::unexpected(body.error());
  return read_json_body<Envelope>(*body);
}

EngineResult<BlobResponse> DistributionClient::get_blob(std::string_view game_id, const Sha256Hex& sha256,
                                                        std::uint64_t offset, const StopCheck& stop) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (offset > 0) {
    headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    std::string tag(1, '"');
    tag.append(sha256.view()).push_back('"');
    headers.emplace_back("If-Range", std::move(tag));
  }
  auto response = get("/v1/games/" + std::string(game_id) + "/blobs/" + sha256.str(), headers, stop);
  if (!response) return std::unexpected(response.error());
  if (response->status() == 416)
    return std::unexpected(
        EngineError{EngineError::Integrity{"range not satisfiable (partial file larger than blob)"}});
  auto checked = check_response(std::move(*response), stop);
  if (!checked) return std::unexpected(checked.error());
  bool resumed = checked->status() == 206;
  if (resumed) {
    const std::vector<std::string> values = checked->header_values("content-range");
    // The first value counts; a second, different one leaves the offset in doubt, so the
    // answer is refused rather than one of the two picked.
    const auto differing =
        std::find_if(values.begin(), values.end(), [&](const std::string& v) { return v != values.front(); });
    const bool agreed = differing == values.end();
    std::string range = !agreed ? *differing : values.empty() ? std::string() : values.front();
    if (!is_header_text(range)) range.clear();
    if (!agreed || !content_range_starts_at(range, offset))
      return std::unexpected(
          EngineError{EngineError::Integrity{"unexpected Content-Range " + ravn::quote_untrusted(range)}});
  }
  return BlobResponse{std::move(*checked), resumed};
}

}  // namespace ravn
