#include "launcher/shell/bridge.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(req->args["gameId"], "a");

  auto no_args = parse_page_message(with_token(R"({"type":"invoke","id":8,"cmd":"snapshot"})"), kToken);
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(std::get<InvokeRequest>(*no_args).args.is_object());

  auto drag = parse_page_message(with_token(R"({"type":"window","op":"start_drag"})"), kToken);
  ASSERT_TRUE(drag);
  EXPECT_EQ(std::get<WindowOp>(*drag), WindowOp::StartDrag);

  for (std::string_view bad :
       {R"({"type":"invoke","id":-1,"cmd":"snapshot"})", R"({"type":"invoke","id":1.5,"cmd":"x"})",
        R"({"type":"invoke","id":"1","cmd":"x"})", R"({"type":"invoke","id":1,"cmd":3})",
        R"({"type":"invoke","id":1,"cmd":"x","args":[1]})", R"({"type":"window","op":"fullscreen"})",
        R"({"type":"eval","code":"x"})", R"([1,2])", "not json", ""}) {
    EXPECT_FALSE(parse_page_message(with_token(bad), kToken)) << bad;
  }
  EXPECT_FALSE(parse_page_message(with_token(std::string(kMaxPageMessage, ' ')), kToken));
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
