#include "launcher/shell/bridge.hpp"

#include <gtest/gtest.h>

#include "launcher/commands/commands.hpp"
#include "testsupport/launcher/command_fakes.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher::shell {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

std::string with_token(std::string_view text) { return std::string(kToken) + "\n" + std::string(text); }

TEST(Bridge, OnlyTheProgramsOwnPagesAreTrusted) {
  for (std::string_view uri : {"ravn-app://main/index.html", "ravn-app://main/", "ravn-app://main",
                               "ravn-app://main/index.html?x#y"}) {
    EXPECT_TRUE(trusted_page(uri)) << uri;
  }
  for (std::string_view uri : {"ravn-app://main.evil/index.html", "ravn-app://mainx/",
                               "https://ravn-app://main/", "file:///tmp/ravn-app://main/",
                               "ravn-app://other/index.html", "about:blank", "", "RAVN-APP://main/"}) {
    EXPECT_FALSE(trusted_page(uri)) << uri;
  }
}

TEST(Bridge, MessagesWithoutTheTokenAreRefused) {
  std::string invoke = R"({"type":"invoke","id":1,"cmd":"snapshot","args":{}})";
  EXPECT_TRUE(parse_page_message(with_token(invoke), kToken));
  // What a frame or a foreign page could send straight to the view's handler.
  EXPECT_FALSE(parse_page_message(invoke, kToken));
  EXPECT_FALSE(parse_page_message("\n" + invoke, kToken));
  EXPECT_FALSE(parse_page_message("0123456789abcdef0123456789abcdee\n" + invoke, kToken));
  EXPECT_FALSE(parse_page_message(std::string(kToken) + invoke, kToken));
  EXPECT_FALSE(parse_page_message(with_token(invoke), ""));
}

TEST(Bridge, PageMessageForms) {
  auto msg = parse_page_message(
      with_token(R"({"type":"invoke","id":7,"cmd":"install_game","args":{"gameId":"a"}})"), kToken);
  ASSERT_TRUE(msg);
  auto* req = std::get_if<InvokeRequest>(&*msg);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->id, 7u);
  EXPECT_EQ(req->cmd, "install_game");
  // The page's own text, not a re-written one.
  EXPECT_EQ(req->args_json, R"({"gameId":"a"})");

  auto no_args = parse_page_message(with_token(R"({"type":"invoke","id":8,"cmd":"snapshot"})"), kToken);
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<InvokeRequest>(*no_args).args_json, "{}");

  auto drag = parse_page_message(with_token(R"({"type":"window","op":"start_drag"})"), kToken);
  ASSERT_TRUE(drag);
  EXPECT_EQ(std::get<WindowOp>(*drag), WindowOp::StartDrag);

  for (std::string_view bad :
       {R"({"type":"invoke","id":-1,"cmd":"snapshot"})", R"({"type":"invoke","id":1.5,"cmd":"x"})",
        R"({"type":"invoke","id":"1","cmd":"x"})", R"({"type":"invoke","id":1,"cmd":3})",
        R"({"type":"invoke","id":1,"cmd":"x","args":[1]})", R"({"type":"window","op":"fullscreen"})",
        R"({"type":"eval","code":"x"})", R"([1,2])", "not json", "",
        R"({"type":"invoke","id":1,"cmd":"x"} {})", R"({"type":"window","op":"close","op":"close"})"}) {
    EXPECT_FALSE(parse_page_message(with_token(bad), kToken)) << bad;
  }
  EXPECT_FALSE(parse_page_message(with_token(std::string(kMaxPageMessage, ' ')), kToken));
}

// Nesting deeper than the core reader allows, far under the size cap: refused with a
// plain text to the request's id, with nothing recursive run on it.
TEST(Bridge, DeeplyNestedMessagesAreRefused) {
  constexpr int kLevels = 100'000;
  std::string deep = R"({"type":"invoke","id":9,"cmd":"update_settings","args":{"patch":)";
  deep += std::string(kLevels, '[') + std::string(kLevels, ']') + "}}";
  ASSERT_LT(deep.size(), kMaxPageMessage);
  auto msg = parse_page_message(with_token(deep), kToken);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().id, std::optional<std::uint64_t>(9));
  EXPECT_TRUE(msg.error().text.starts_with("invalid page message: recursion limit exceeded at line 1"))
      << msg.error().text;

  // Without an id read before the fault there is nobody to answer.
  auto unaddressed = parse_page_message(
      with_token(R"({"type":"invoke","args":)" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}"),
      kToken);
  ASSERT_FALSE(unaddressed);
  EXPECT_FALSE(unaddressed.error().id);
}

// The page's message through the bridge and the real dispatcher, as the program hands it on:
// a key the page repeats, at the message's level or inside args, is refused and nothing runs.
class BridgeDispatch : public test::LauncherFixture {
 protected:
  void SetUp() override {
    start();
    commands::CommandContext c;
    c.launcher = launcher;
    c.page_origin = "ravn://app";
    commands = std::make_unique<commands::CommandDispatcher>(std::move(c));
  }
  void TearDown() override {
    commands.reset();
    test::LauncherFixture::TearDown();
  }
  // What the page gets back for one message.
  test::Answer send(std::string_view message) {
    auto msg = parse_page_message(with_token(message), kToken);
    if (!msg) {
      EXPECT_TRUE(msg.error().id) << message;
      return {test::Answer::Kind::RejectedText, msg.error().text, {}, {}};
    }
    auto& req = std::get<InvokeRequest>(*msg);
    auto out = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(commands->dispatch(req.cmd, req.args_json, test::page_sender(), out));
    return out->wait();
  }
  std::unique_ptr<commands::CommandDispatcher> commands;
};

TEST_F(BridgeDispatch, RepeatedKeysAreRefusedAtEveryLevel) {
  struct Row {
    std::string message;
    std::string text;
  };
  const std::vector<Row> rows = {
      {R"({"type":"invoke","id":1,"cmd":"update_settings","cmd":"snapshot","args":{}})",
       "invalid page message: duplicate field `cmd` at line 1 column 53"},
      {R"({"type":"invoke","id":2,"cmd":"update_game","args":{"gameId":"a","gameId":"b"}})",
       "invalid args `gameId` for command `update_game`: duplicate field `gameId`"},
      {R"({"type":"invoke","id":3,"cmd":"update_settings","args":{"patch":{"notifications":true,)"
       R"("notifications":false}}})",
       "invalid args `patch` for command `update_settings`: duplicate field `notifications`"},
      {R"({"type":"invoke","id":4,"cmd":"update_settings","args":{"patch":{}},"args":{"patch":)"
       R"({"notifications":false}}})",
       "invalid page message: duplicate field `args` at line 1 column 74"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    test::Answer a = send(row.message);
    EXPECT_EQ(a.kind, test::Answer::Kind::RejectedText);
    EXPECT_EQ(a.text, row.text);
  }
  EXPECT_TRUE(launcher->settings().notifications);
  EXPECT_TRUE(queue().empty());

  // The same request without the repeat goes through.
  test::Answer saved =
      send(R"({"type":"invoke","id":5,"cmd":"update_settings","args":{"patch":{"notifications":false}}})");
  EXPECT_EQ(saved.kind, test::Answer::Kind::Resolved) << saved.text;
  EXPECT_FALSE(launcher->settings().notifications);
}

TEST(Bridge, HostileTextsStayData) {
  // Quotes, backslashes, U+2028 and a closing script tag in a title: the reply is one JSON
  // value whose string reads back exactly.
  std::string title = "A \"quoted\" \\ title \xE2\x80\xA8 </script><script>alert(1)</script>";
  nlohmann::json payload = {{"name", title}};
  std::string text = event_text("ravn://game", payload.dump());
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["type"], "event");
  EXPECT_EQ(back["event"], "ravn://game");
  EXPECT_EQ(back["payload"]["name"], title);

  auto err = nlohmann::json::parse(reply_plain_error_text(3, title));
  EXPECT_EQ(err["error"], title);
  EXPECT_EQ(err["ok"], false);

  auto rej = nlohmann::json::parse(reply_error_text(4, CommandError::make("busy", title)));
  EXPECT_EQ(rej["error"]["code"], "busy");
  EXPECT_EQ(rej["error"]["message"], title);

  auto ok = nlohmann::json::parse(reply_ok_text(5, ""));
  EXPECT_TRUE(ok["value"].is_null());
  EXPECT_EQ(ok["id"], 5);
}

TEST(Bridge, ScriptAndPolicy) {
  std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  std::string script = bridge_script(token, "ravn");
  EXPECT_NE(script.find("\"" + token + "\""), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  EXPECT_NE(script.find(R"(platform: "linux")"), std::string::npos);

  std::string csp = content_security_policy();
  for (std::string_view directive :
       {"default-src 'self'", "script-src 'self'", "img-src 'self' data: ravn-asset: ravn-asset://localhost;",
        "object-src 'none'", "base-uri 'none'", "form-action 'none'", "frame-src 'none'",
        "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
}

}  // namespace
}  // namespace ravn::launcher::shell
