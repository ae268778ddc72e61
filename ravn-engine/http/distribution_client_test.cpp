/*
 * Exercises DistributionClient end to end against a local DistServer, which each test fills with
 * documents and blobs and arms with one-shot faults (odd statuses, broken or stalled bodies,
 * redirects, bad headers) before making a request. Tests then check both the client's result and
 * the server's request log, connection count and in-flight count, so they pin down the wire
 * behaviour as well as the returned errors. A DistributionClientTest fixture holds a 5000-byte
 * blob stored under "game-a"; standalone tests build their own server when they need TLS, a folder
 * or a dead port.
 */
#include "ravn-engine/http/distribution_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/test_ca.hpp"

namespace ravn {
namespace {

using namespace std::chrono_literals;
using test::DistServer;
using test::Fault;

constexpr const char* kUserAgent = "RavnLauncher/0.1.5 (Windows)";

// Builds n bytes that are easy to compare but not periodic: i=0 gives 'a', i=1 gives 'h', and the
// i/251 term shifts the 26-letter cycle every 251 bytes (i=251 gives (1757+1)%26=16, 'q'), so a
// slice taken from the wrong offset does not match by accident.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Passes allow_insecure_localhost=true because a default DistServer serves plain http on loopback;
// the TLS tests call create directly instead.
DistributionClient client_for(const DistServer& server, ClientOptions options = {}) {
  auto client = DistributionClient::create(server.origin(), true, kUserAgent, std::move(options));
  EXPECT_TRUE(client) << client.error().debug();
  return std::move(*client);
}

// Reads a whole body chunk by chunk.
EngineResult<std::string> drain(HttpResponse& response) {
  // Uses no stop check, so only the end of the body or an error ends the loop; the error is
  // returned as it is so tests can compare its text.
  std::string all;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return all;
    all += **chunk;
  }
}

// A network error text must not reveal where the client was talking to.
void expect_no_location(const EngineError& e, const DistServer& server) {
  // Checks the host, the port and the "/v1" path prefix separately, since any one of them would
  // reveal the location.
  ASSERT_TRUE(e.is<EngineError::Network>()) << e.debug();
  const std::string& text = e.get<EngineError::Network>()->text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(server.port())), std::string::npos) << text;
  EXPECT_EQ(text.find("/v1"), std::string::npos) << text;
}

// Members are initialised in declaration order, so `server` must come before `digest`, which
// stores the blob on it; `hex` parses that digest and `blob_path` is the path the blob requests
// hit, used to arm faults and filter the log.
class DistributionClientTest : public ::testing::Test {
 protected:
  DistServer server;
  std::string blob = pattern(5000);
  std::string digest = server.put_blob("game-a", blob);
  Sha256Hex hex = *Sha256Hex::parse(digest);
  std::string blob_path = "/v1/games/game-a/blobs/" + digest;

  EngineResult<BlobResponse> request_blob(const DistributionClient& client, std::uint64_t offset = 0) {
    return client.get_blob("game-a", hex, offset);
  }
  // The same request with `fault` armed on the blob's path for this one answer.
  EngineResult<BlobResponse> request_blob(const DistributionClient& client, Fault fault,
                                          std::uint64_t offset = 0) {
    // The fault is added before the request so it applies to exactly this answer.
    server.add_fault(blob_path, std::move(fault));
    return request_blob(client, offset);
  }
};

// Builds the Network error the tests expect, so equality covers the variant and its exact text.
EngineError network_error(std::string text) { return EngineError{EngineError::Network{std::move(text)}}; }

TEST_F(DistributionClientTest, FetchesDocumentsWithOnlyTheUserAgentAdded) {
  // The trailing blanks must come back unchanged: the raw body fetch trims nothing.
  server.put("/v1/catalog", R"({"games":[]})"
                            "  \n");
  server.put("/v1/games/game-a/releases/01HZX3J8Q6N4W7C2M5T9R0Y1BD", "envelope");
  auto client = client_for(server);
  auto catalog = client.fetch_catalog_body();
  ASSERT_TRUE(catalog) << catalog.error().debug();
  EXPECT_EQ(*catalog, R"({"games":[]})"
                      "  \n");
  auto release = client.fetch_release_body("game-a", "01HZX3J8Q6N4W7C2M5T9R0Y1BD");
  ASSERT_TRUE(release) << release.error().debug();
  EXPECT_EQ(*release, "envelope");

  // Exactly two requests: no retries or extra requests, and neither carries Range, If-Range or
  // Accept-Encoding, only the user agent added.
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/v1/catalog");
  EXPECT_EQ(log[1].path, "/v1/games/game-a/releases/01HZX3J8Q6N4W7C2M5T9R0Y1BD");
  for (const auto& r : log) {
    EXPECT_EQ(r.header("user-agent"), kUserAgent);
    EXPECT_EQ(r.header("accept-encoding"), std::nullopt);
    EXPECT_EQ(r.range, std::nullopt);
    EXPECT_EQ(r.if_range, std::nullopt);
  }
}

TEST_F(DistributionClientTest, ReleaseBodiesDecodeAsEnvelopesWithOnlyWhitespaceAfter) {
  const std::string build = "01HZX3J8Q6N4W7C2M5T9R0Y1BD";
  const std::string path = "/v1/games/game-a/releases/" + build;
  // A well-formed envelope; its field values are only compared back, not interpreted.
  const std::string envelope =
      R"({"doc":"e30=","sig":{"alg":"ed25519","key_id":"0011223344556677","sig":"AA=="}})";
  auto client = client_for(server);
  server.put(path, envelope + " \t\r\n");
  auto got = client.fetch_release("game-a", build);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->doc, "e30=");
  EXPECT_EQ(got->sig.key_id, "0011223344556677");

  // Any record reads the same way; the catalog request takes its record as a parameter.
  server.put("/v1/catalog", envelope + "\n");
  auto as_catalog = client.fetch_catalog_as<Envelope>();
  ASSERT_TRUE(as_catalog) << as_catalog.error().debug();
  EXPECT_EQ(*as_catalog, *got);

  // Trailing text, two documents, a missing member, a wrong JSON type and an empty body all fail
  // the same way, with no detail about why.
  for (const std::string& bad : {envelope + " x", envelope + envelope, std::string(R"({"doc":"e30="})"),
                                 std::string("[]"), std::string()}) {
    server.put(path, bad);
    auto refused = client.fetch_release("game-a", build);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), (EngineError{EngineError::Network{"error decoding response body"}})) << bad;
  }
}

TEST(DistServerFolder, ServesFilesBelowItsFolder) {
  // The file lives at "v1/catalog" below the folder, matching the request path; a path with no
  // file gives 404 and so NotFound.
  test::TempDir dir;
  test::write_file(dir / "v1/catalog", "from disk");
  DistServer server;
  server.serve_folder(dir.path());
  auto client = client_for(server);
  EXPECT_EQ(client.fetch_catalog_body(), "from disk");
  auto missing = client.fetch_release_body("game-a", "01HZX3J8Q6N4W7C2M5T9R0Y1BD");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<EngineError::NotFound>());
}

struct StatusCase {
  std::uint16_t status;
  std::string body;
  std::optional<std::string> retry_after;
  EngineError expected;
};

TEST_F(DistributionClientTest, MapsFailedStatuses) {
  // About 70 KiB of error text, above kErrorBodyCap (64 KiB), so the body counts as absent and the
  // mapping falls back to Retry-After ("retry-after=9").
  const std::string long_error = R"({"error":")" + std::string(70 * 1024, 'x') + R"("})";
  // Order of choice per case: 404 is always NotFound; else a readable "error" string wins; else
  // the Retry-After value; else none. A non-string "error", a repeated key, trailing text or a
  // leading byte-order mark each make the body unreadable, so the fallback applies.
  const StatusCase cases[] = {
      {503, R"({"error":"maintenance"})", "120", EngineError::Http{503, "maintenance"}},
      {503, R"({"error":"maintenance","detail":1})", std::nullopt, EngineError::Http{503, "maintenance"}},
      {503, "", "120", EngineError::Http{503, "retry-after=120"}},
      {503, "", std::nullopt, EngineError::Http{503, std::nullopt}},
      {500, R"({"detail":"x"})", std::nullopt, EngineError::Http{500, std::nullopt}},
      {500, R"({"error":5})", std::nullopt, EngineError::Http{500, std::nullopt}},
      {500, R"({"error":5})", "7", EngineError::Http{500, "retry-after=7"}},
      {500, R"({"error":"a"} x)", std::nullopt, EngineError::Http{500, std::nullopt}},
      {500, R"(["error"])", std::nullopt, EngineError::Http{500, std::nullopt}},
      {500, R"({"error":"a","error":"b"})", "7", EngineError::Http{500, "retry-after=7"}},
      {500, "\xEF\xBB\xBF{\"error\":\"a\"}", std::nullopt, EngineError::Http{500, std::nullopt}},
      {429, "{\"error\":\"slow down\"} \t\r\n", "30", EngineError::Http{429, "slow down"}},
      {500, long_error, "9", EngineError::Http{500, "retry-after=9"}},
      {404, R"({"error":"gone"})", "5", EngineError::NotFound{}},
      {404, "not json", std::nullopt, EngineError::NotFound{}},
      {301, "", std::nullopt, EngineError::Http{301, std::nullopt}},  // a redirect without Location
  };
  auto client = client_for(server);
  server.put("/v1/catalog", "{}");
  for (const auto& c : cases) {
    // Each fault is armed for a single answer, so every case is one fresh request on the same
    // client.
    server.add_fault("/v1/catalog", Fault::with_status(c.status, c.body, c.retry_after));
    auto got = client.fetch_catalog_body();
    ASSERT_FALSE(got) << c.status << " " << c.body;
    EXPECT_EQ(got.error(), c.expected) << got.error().debug();
  }
  // Each answer came on its own request; nothing was retried.
  EXPECT_EQ(server.requests().size(), std::size(cases));
  // The same mapping applies to blobs.
  auto blob_answer = request_blob(client, Fault::with_status(503, "", "120"));
  ASSERT_FALSE(blob_answer);
  EXPECT_EQ(blob_answer.error(), (EngineError{EngineError::Http{503, "retry-after=120"}}));
  // The error's code string includes the status number.
  EXPECT_EQ(blob_answer.error().code(), "http_503");
}

TEST_F(DistributionClientTest, BlobRequestsAndRanges) {
  auto client = client_for(server);

  // Offset 0 sends no range headers and gets a plain 200, so `resumed` is false.
  auto whole = request_blob(client);
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_FALSE(whole->resumed);
  EXPECT_EQ(whole->response.status(), 200);
  EXPECT_EQ(drain(whole->response), blob);

  // Offset 1000 of 5000 bytes: the server answers 206 with "bytes 1000-4999/5000" and the
  // remaining 4000 bytes.
  auto rest = request_blob(client, 1000);
  ASSERT_TRUE(rest) << rest.error().debug();
  EXPECT_TRUE(rest->resumed);
  EXPECT_EQ(rest->response.header("Content-Range"), "bytes 1000-4999/5000");
  EXPECT_EQ(drain(rest->response), blob.substr(1000));

  auto log = server.requests_for(blob_path);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, std::nullopt);
  EXPECT_EQ(log[0].if_range, std::nullopt);
  EXPECT_EQ(log[1].range, "bytes=1000-");
  // If-Range carries the blob digest in double quotes, so a server whose copy changed answers the
  // whole blob instead of a wrong slice.
  EXPECT_EQ(log[1].if_range, "\"" + digest + "\"");

  // The server ignores the range: the whole blob from byte 0, not resumed.
  auto full = request_blob(client, Fault::ignore_range(), 1000);
  // A 200 answer to a ranged request is still accepted, but `resumed` is false so the caller
  // restarts from byte 0.
  ASSERT_TRUE(full) << full.error().debug();
  EXPECT_FALSE(full->resumed);
  EXPECT_EQ(drain(full->response), blob);

  // The blob changed under the same path: If-Range no longer matches, so 200.
  server.put(blob_path, blob, "another-tag");
  auto changed = request_blob(client, 1000);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->resumed);
  EXPECT_EQ(drain(changed->response), blob);
}

TEST_F(DistributionClientTest, BlobRangeFailures) {
  auto client = client_for(server);
  struct Case {
    std::optional<Fault> fault;
    std::uint64_t offset;
    std::string text;
  };
  // Offsets 6000 and 5000 both lie at or past the end of the 5000-byte blob, so the server answers
  // 416; a 416 maps to Integrity even at offset 0 and even with an error body. The other cases are
  // 206 answers whose Content-Range is wrong, absent or quoted text, each quoted back with
  // escaping.
  const Case cases[] = {
      {std::nullopt, 6000, "range not satisfiable (partial file larger than blob)"},
      {std::nullopt, 5000, "range not satisfiable (partial file larger than blob)"},
      {Fault::with_status(416, R"({"error":"x"})"), 0,
       "range not satisfiable (partial file larger than blob)"},
      {Fault::bad_content_range("bytes 0-4999/5000"), 1000, "unexpected Content-Range \"bytes 0-4999/5000\""},
      {Fault::bad_content_range(std::nullopt), 1000, "unexpected Content-Range \"\""},
      {Fault::bad_content_range("bytes 10000-4999/5000"), 1000,
       "unexpected Content-Range \"bytes 10000-4999/5000\""},
      {Fault::bad_content_range("bytes \"1000\"-"), 1000, "unexpected Content-Range \"bytes \\\"1000\\\"-\""},
  };
  for (const auto& c : cases) {
    if (c.fault) server.add_fault(blob_path, *c.fault);
    auto got = request_blob(client, c.offset);
    ASSERT_FALSE(got) << c.text;
    ASSERT_TRUE(got.error().is<EngineError::Integrity>()) << got.error().debug();
    EXPECT_EQ(got.error().get<EngineError::Integrity>()->text, c.text);
  }
  // A 206 for offset 0 must start at 0; this one does.
  auto zero = request_blob(client, Fault::bad_content_range("bytes 0-4999/5000"));
  ASSERT_TRUE(zero) << zero.error().debug();
  EXPECT_TRUE(zero->resumed);

  // A blob the server does not hold answers 404, which maps to NotFound as for documents.
  auto missing = client.get_blob("game-a", Sha256Hex(), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<EngineError::NotFound>());
}

TEST(ContentRange, StartsAtTheRequestedOffset) {
  // The prefix must be exactly "bytes " in lower case and the first number must equal the offset;
  // "=", a capital letter, a different start or an empty value all fail.
  EXPECT_TRUE(content_range_starts_at("bytes 1000-4999/5000", 1000));
  EXPECT_TRUE(content_range_starts_at("bytes 0-", 0));
  EXPECT_FALSE(content_range_starts_at("bytes 10000-4999/5000", 1000));
  EXPECT_FALSE(content_range_starts_at("bytes 100-4999/5000", 1000));
  EXPECT_FALSE(content_range_starts_at("bytes=1000-4999/5000", 1000));
  EXPECT_FALSE(content_range_starts_at("Bytes 1000-4999/5000", 1000));
  EXPECT_FALSE(content_range_starts_at("", 0));
}

TEST_F(DistributionClientTest, BytesThatArrivedBeforeABrokenEndAreHandedOverFirst) {
  auto client = client_for(server);
  // Repeated five times so that a delivery which happens to split the stream differently still has
  // to hand over all 100 bytes before the error.
  for (int round = 0; round < 5; ++round) {
    auto got = request_blob(client, Fault::truncate_after(100));
    ASSERT_TRUE(got) << got.error().debug();
    std::string received;
    EngineResult<std::optional<std::string>> chunk;
    while ((chunk = got->response.next_chunk()) && *chunk) received += **chunk;
    ASSERT_FALSE(chunk);
    EXPECT_EQ(received, blob.substr(0, 100));
  }
}

TEST_F(DistributionClientTest, BrokenBodiesAreNetworkErrorsWithoutTheUrl) {
  auto client = client_for(server);
  // Both a short body and a dropped connection after 100 bytes must end in Network errors that
  // name no location.
  for (Fault fault : {Fault::truncate_after(100), Fault::drop_after(100)}) {
    auto got = request_blob(client, fault);
    ASSERT_TRUE(got) << got.error().debug();
    auto body = drain(got->response);
    ASSERT_FALSE(body);
    expect_no_location(body.error(), server);
    // The error stays: asking again gives it again.
    auto again = got->response.next_chunk();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), body.error());
  }
  // A truncated document body.
  server.put("/v1/catalog", pattern(3000));
  server.add_fault("/v1/catalog", Fault::truncate_after(10));
  auto catalog = client.fetch_catalog_body();
  ASSERT_FALSE(catalog);
  expect_no_location(catalog.error(), server);
  // An over-long body is delivered as it is: the caller counts the bytes.
  auto longer = request_blob(client, Fault::extra_bytes(10));
  ASSERT_TRUE(longer);
  EXPECT_EQ(drain(longer->response)->size(), blob.size() + 10);
}

TEST(DistributionClientErrors, RefusedConnectionTextHasNoUrl) {
  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 makes the system pick a free loopback port; closing the socket afterwards
  // leaves that port with no listener, so the connect is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  ::close(fd);
  auto client =
      DistributionClient::create("http://127.0.0.1:" + port + "/secret?token=abc", true, kUserAgent);
  ASSERT_TRUE(client);
  auto got = client->fetch_catalog_body();
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().is<EngineError::Network>()) << got.error().debug();
  const std::string& text = got.error().get<EngineError::Network>()->text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find(port), std::string::npos) << text;
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  // A refused connection is an ordinary network failure, with the plain "network" code.
  EXPECT_EQ(got.error().code(), "network");
}

TEST_F(DistributionClientTest, BodiesAboveTheirCapAreRefused) {
  auto client = client_for(server);
  server.put("/v1/doc", pattern(2000));
  // The 2000-byte body must be refused under a 1999 cap both when Content-Length is sent (refused
  // at once) and when it is missing (refused as the count passes the cap).
  for (bool announced : {true, false}) {
    if (!announced) server.add_fault("/v1/doc", Fault::no_length());
    auto response = client.get("/v1/doc");
    ASSERT_TRUE(response) << response.error().debug();
    auto body = response->read_to_end(1999);
    ASSERT_FALSE(body) << announced;
    EXPECT_EQ(body.error(), network_error("response body too large"));
  }
  for (bool announced : {true, false}) {
    if (!announced) server.add_fault("/v1/doc", Fault::no_length());
    auto response = client.get("/v1/doc");
    ASSERT_TRUE(response);
    // A cap equal to the body size is allowed, so the cap is inclusive.
    auto body = response->read_to_end(2000);
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(body->size(), 2000u);
  }
  // Part of the body already taken does not count against the cap of the rest.
  auto response = client.get("/v1/doc");
  ASSERT_TRUE(response);
  auto first = response->next_chunk();
  ASSERT_TRUE(first && *first);
  // The cap given to read_to_end covers only what is still unread: 2000 minus the first chunk's
  // size fits exactly.
  auto rest = response->read_to_end(2000 - (*first)->size());
  ASSERT_TRUE(rest) << rest.error().debug();
  EXPECT_EQ(**first + *rest, pattern(2000));
}

TEST_F(DistributionClientTest, AStallTripsTheReadTimeoutButASlowStreamDoesNot) {
  // A one-second read time-out keeps the stall cases short.
  auto client = client_for(server, {.read_timeout = 1s});

  auto stalled = request_blob(client, Fault::stall_after(100, 30s));
  ASSERT_TRUE(stalled) << stalled.error().debug();
  auto body = drain(stalled->response);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), network_error("error reading response body: operation timed out"));

  // A stalled head fails with the request-sending text, not the body-reading one, so callers can
  // tell the two waits apart.
  auto no_head = request_blob(client, Fault::stall_head(30s));
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error(), network_error("error sending request: operation timed out"));

  // 500 bytes every 200 ms: the whole transfer takes longer than the time-out, each wait
  // does not.
  auto slow = request_blob(client, Fault::trickle(500, 200ms));
  ASSERT_TRUE(slow) << slow.error().debug();
  EXPECT_EQ(drain(slow->response), blob);
}

TEST_F(DistributionClientTest, AStopEndsTheWaitForBody) {
  // Only the stop can end this wait early: the read time-out would end it with Network.
  auto client = client_for(server, {.read_timeout = 30s});
  auto response = request_blob(client, Fault::stall_after(100, 60s));
  ASSERT_TRUE(response) << response.error().debug();
  // The stop fires only at a poll made while the body is awaited (after the first 100
  // bytes, past the poll on entry), so a check made only before waiting would not see it.
  std::size_t received = 0;
  int polls_while_waiting = 0;
  // Counts polls only once all 100 bytes are in, and fires on the second such poll, so the stop
  // has to be polled during the wait itself, not just when next_chunk starts.
  auto stop_check = [&] { return received == 100 && ++polls_while_waiting >= 2; };
  EngineResult<std::optional<std::string>> chunk;
  while ((chunk = response->response.next_chunk(stop_check)) && *chunk) received += (*chunk)->size();
  EXPECT_EQ(received, 100u);
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().is<EngineError::Cancelled>()) << chunk.error().debug();

  // A stop that is already set ends the wait for the head too.
  auto refused = client.get_blob("game-a", hex, 0, [] { return true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::Cancelled>());
}

TEST_F(DistributionClientTest, AStopEndsTheReadOfAnErrorBody) {
  // A 503 whose body comes one byte a second: read to its end, it would give Http 503
  // after 40 seconds; the stop must end the read at once.
  auto client = client_for(server);
  // The body is 10 + 28 + 2 = 40 bytes; at one byte a second it would take 40 seconds to read.
  const std::string body = R"({"error":")" + std::string(28, 'm') + R"("})";
  server.add_fault(blob_path, Fault::status_trickle(503, body, 1, 1s));
  auto response = client.get(blob_path);
  ASSERT_TRUE(response) << response.error().debug();
  ASSERT_EQ(response->status(), 503);
  int polls = 0;
  // check_response must poll the stop while reading the error body; the second poll returns true
  // and yields Cancelled, not Http 503.
  auto checked = check_response(std::move(*response), [&] { return ++polls >= 2; });
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), EngineError(EngineError::Cancelled{}));
}

TEST_F(DistributionClientTest, AHeadThatTricklesInIsOneWait) {
  // Sixty header lines 100 ms apart: each line comes well within the three-second read
  // time-out, the whole head does not.
  auto client = client_for(server, {.read_timeout = 3s});
  auto slow_head = request_blob(client, Fault::trickle_head(60, 100ms));
  ASSERT_FALSE(slow_head);
  EXPECT_EQ(slow_head.error(), network_error("error sending request: operation timed out"));
  // A head that comes in time is read whole, its filler lines included.
  auto quick = request_blob(client, Fault::trickle_head(3, 100ms));
  ASSERT_TRUE(quick) << quick.error().debug();
  EXPECT_EQ(quick->response.header("x-filler-2"), "x");
  EXPECT_EQ(drain(quick->response), blob);
}

TEST_F(DistributionClientTest, ARepeatedHeaderCountsByItsFirstValue) {
  auto client = client_for(server);
  const std::string good = "bytes 1000-4999/5000", other = "bytes 0-4999/5000";

  // Two Content-Range headers with the same value leave no doubt about the offset, so the answer
  // is accepted and both values are visible.
  auto same = request_blob(client, Fault::bad_content_range(good).with_header("Content-Range", good), 1000);
  ASSERT_TRUE(same) << same.error().debug();
  EXPECT_TRUE(same->resumed);
  EXPECT_EQ(same->response.header_values("content-range"), (std::vector<std::string>{good, good}));
  EXPECT_EQ(drain(same->response), blob.substr(1000));

  // Two different values leave the offset in doubt, whichever comes first.
  for (const auto& [first, second] : {std::pair{good, other}, std::pair{other, good}}) {
    auto refused =
        request_blob(client, Fault::bad_content_range(first).with_header("Content-Range", second), 1000);
    ASSERT_FALSE(refused) << first;
    EXPECT_EQ(refused.error(),
              (EngineError{EngineError::Integrity{"unexpected Content-Range \"" + second + "\""}}));
  }

  // With two Retry-After headers only the first, 120, goes into the error code.
  auto busy = request_blob(client, Fault::with_status(503, "", "120").with_header("Retry-After", "7"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (EngineError{EngineError::Http{503, "retry-after=120"}}));
}

TEST_F(DistributionClientTest, ConnectionsAreReused) {
  auto client = client_for(server);
  for (int i = 0; i < 20; ++i) {
    // Even i asks for offset 4000 (1000 bytes), odd i for the whole 5000 bytes; draining each body
    // lets its connection be reused, so twenty requests use one connection.
    auto got = request_blob(client, i % 2 ? 0 : 4000);
    ASSERT_TRUE(got) << got.error().debug();
    ASSERT_EQ(drain(got->response)->size(), i % 2 ? 5000u : 1000u);
  }
  EXPECT_EQ(server.connections(), 1u);

  // An error answer keeps the connection too; an abandoned body does not, and the next
  // request still works.
  auto missing = client.get_blob("game-a", Sha256Hex(), 0);
  ASSERT_FALSE(missing);
  server.add_fault(blob_path, Fault::stall_after(100, 60s));
  {
    auto abandoned = request_blob(client);
    ASSERT_TRUE(abandoned);
  }
  auto after = request_blob(client);
  ASSERT_TRUE(after);
  EXPECT_EQ(drain(after->response), blob);
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(DistributionClientTest, ManyThreadsShareOneClient) {
  auto client = client_for(server);
  server.add_fault("*", Fault::delay_answer(20ms), 0);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Six threads make ten requests each at offsets 0 to 4000, so all sixty must succeed through
    // the shared client.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto got = request_blob(client, static_cast<std::uint64_t>((t * 10 + i) % 5) * 1000);
        if (got && drain(got->response)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_GE(server.max_in_flight(), 2u);  // the answers are held back, so several overlap
  EXPECT_LE(server.max_in_flight(), 6u);
  EXPECT_LE(server.connections(), 6u);
}

TEST_F(DistributionClientTest, RedirectsStayOnTheOriginAndStopAfterFour) {
  auto client = client_for(server);
  server.put("/v1/catalog", "catalog");
  // Builds a chain of `hops` redirects ending at "/v1/final": odd hops use an absolute Location
  // and even hops a relative one, and statuses[i % 5] cycles through the redirect statuses.
  auto chain = [&](int hops) {
    server.clear_faults();
    std::string from = "/v1/catalog";
    for (int i = 1; i <= hops; ++i) {
      std::string to = i == hops ? "/v1/final" : "/v1/hop" + std::to_string(i);
      // Absolute and relative Location forms, and every redirect status.
      std::string location = i % 2 ? server.origin() + to : to;
      const std::uint16_t statuses[] = {301, 302, 303, 307, 308};
      server.add_fault(from, Fault::redirect(location, statuses[i % 5]));
      from = to;
    }
  };
  server.put("/v1/final", "moved catalog");
  chain(4);
  auto four = client.fetch_catalog_body();
  ASSERT_TRUE(four) << four.error().debug();
  EXPECT_EQ(*four, "moved catalog");
  // Four redirects are followed, so the original request plus four more reach the server.
  EXPECT_EQ(server.requests().size(), 5u);

  chain(5);
  auto five = client.fetch_catalog_body();
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), network_error("error following redirect"));
  // With five hops the client makes five requests and refuses the fifth redirect instead of
  // sending a sixth request.
  EXPECT_EQ(server.requests().size(), 5u + 5u);

  // Another origin (another port of the same host) is never contacted.
  DistServer other;
  other.put("/v1/catalog", "elsewhere");
  server.clear_faults();
  // The target is another port on the same host, so it counts as another origin and is refused
  // without contacting it.
  server.add_fault("/v1/catalog", Fault::redirect(other.origin() + "/v1/catalog"));
  auto cross = client.fetch_catalog_body();
  ASSERT_FALSE(cross);
  expect_no_location(cross.error(), server);
  EXPECT_TRUE(other.requests().empty());

  // The range headers go along with a followed redirect.
  auto ranged = request_blob(client, Fault::redirect(blob_path + "?mirror=1", 307), 4000);
  ASSERT_TRUE(ranged) << ranged.error().debug();
  EXPECT_TRUE(ranged->resumed);
  auto log = server.requests_for(blob_path);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].path, blob_path + "?mirror=1");
  EXPECT_EQ(log[1].range, "bytes=4000-");
}

TEST(DistributionClientTls, HttpsWithATestAuthority) {
  test::TempDir dir;
  auto ca = test::make_test_ca(dir.path());
  ASSERT_FALSE(ca.ca_file.empty());
  DistServer server(ca.server);
  server.put("/v1/catalog", "over tls");
  ASSERT_TRUE(server.origin().starts_with("https://"));

  ClientOptions options;
  options.test_ca_file = ca.ca_file;
  // The insecure flag is off: the origin is https and is trusted only through the given authority
  // file.
  auto client = DistributionClient::create(server.origin(), false, kUserAgent, options);
  ASSERT_TRUE(client) << client.error().debug();
  auto body = client->fetch_catalog_body();
  ASSERT_TRUE(body) << body.error().debug();
  EXPECT_EQ(*body, "over tls");

  // Without the authority the certificate is not trusted.
  auto untrusted = DistributionClient::create(server.origin(), false, kUserAgent);
  ASSERT_TRUE(untrusted);
  auto refused = untrusted->fetch_catalog_body();
  ASSERT_FALSE(refused);
  expect_no_location(refused.error(), server);
}

TEST(DistributionClientTls, ACertificateForAnotherNameIsRefused) {
  test::TempDir dir;
  // The certificate is issued for a different DNS name than the loopback origin, so host-name
  // checking must refuse it.
  auto ca = test::make_test_ca(dir.path(), "DNS:dist.example.com");
  ASSERT_FALSE(ca.ca_file.empty());
  DistServer server(ca.server);
  server.put("/v1/catalog", "over tls");
  ClientOptions options;
  options.test_ca_file = ca.ca_file;  // a trusted authority, but the name does not match
  auto client = DistributionClient::create(server.origin(), false, kUserAgent, options);
  ASSERT_TRUE(client) << client.error().debug();
  auto refused = client->fetch_catalog_body();
  ASSERT_FALSE(refused);
  expect_no_location(refused.error(), server);
  // The failure happens during the TLS handshake, before any request is sent.
  EXPECT_TRUE(server.requests().empty());  // no request went out over the refused connection
}

TEST(DistributionClientTls, PlainHttpOnLoopbackNeedsTheFlag) {
  DistServer server;  // plain http on 127.0.0.1
  server.put("/v1/catalog", "in the clear");
  // Without the flag creation itself fails; this error quotes the normalised origin, which gains a
  // trailing "/".
  auto refused = DistributionClient::create(server.origin(), false, kUserAgent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            EngineError::unsafe_location("distribution origin must be https: " + server.origin() + "/"));
  // With the flag the same origin is served; without it nothing ever reached the server.
  EXPECT_TRUE(server.requests().empty());
  auto allowed = DistributionClient::create(server.origin(), true, kUserAgent);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->fetch_catalog_body(), "in the clear");
}

}  // namespace
}  // namespace ravn
