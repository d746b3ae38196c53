// The service's route table: its registered shape, and what clients see from its order, with
// stand-in handlers registered in the same shape.
#include <gtest/gtest.h>

#include <string>

#include "service.hpp"
#include "walk_driver.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace {

namespace asio = boost::asio;
using web_testing::HeaderOf;
using web_testing::Serve;

TEST(ServiceRoutes, RegistersTheTableInItsOrder) {
  std::unique_ptr<repository::AuthRepository> store = parley::MakeAccountStore();
  web::App app;
  parley::RegisterRoutes(app, *store);
  EXPECT_EQ(app.HandlerCount(), 11u);

  struct Expected {
    std::string_view registered, routing;
    bool middleware;
    std::size_t handlers;
  };
  auto check = [&](int method, std::vector<Expected> expected) {
    SCOPED_TRACE(web::kMethods[method]);
    const auto& entries = app.Routes().EntriesFor(method);
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(entries[i]->registered_path, expected[i].registered) << i;
      EXPECT_EQ(entries[i]->routing_path, expected[i].routing) << i;
      EXPECT_EQ(entries[i]->middleware, expected[i].middleware) << i;
      EXPECT_EQ(entries[i]->handlers.size(), expected[i].handlers) << i;
    }
  };
  const std::vector<Expected> get = {{"/api/auth/username", "/api/auth/username", false, 2},
                                     {"/api/web/", "/api/web", false, 1},
                                     {"/api", "/api", true, 1},
                                     {"/api/web/ws", "/api/web/ws", false, 1}};
  check(web::kMethodGet, get);
  check(web::kMethodHead, get);
  check(web::kMethodPost, {{"/api/auth/login", "/api/auth/login", false, 1},
                           {"/api/auth/register", "/api/auth/register", false, 1},
                           {"/api", "/api", true, 1}});
  for (int method = 3; method < web::kMethodCount; ++method) {
    check(method, {{"/api", "/api", true, 1}});
  }
}

// Stand-ins that name themselves in the body.
web::Handler Named(std::string name, bool pass = false) {
  return [name, pass](web::Ctx& ctx) -> asio::awaitable<web::Error> {
    ctx.Response().body += name;
    if (pass) co_return co_await ctx.Next();
    co_return web::Error();
  };
}

asio::awaitable<web::Error> UpgradeGate(web::Ctx& ctx) {
  std::optional<std::string_view> upgrade = ctx.Get("Upgrade");
  if (upgrade && *upgrade == "websocket") co_return co_await ctx.Next();
  ctx.SendStatus(426);
  co_return web::Error();
}

class ServiceShape : public ::testing::Test {
 protected:
  ServiceShape() {
    web::Group api = app_.MakeGroup("/api");
    web::Group auth = api.MakeGroup("auth");
    auth.Post("/login", {Named("login")});
    auth.Post("/register", {Named("register")});
    auth.Get("/username", {Named("gate>", true), Named("name")});
    web::Group web = api.MakeGroup("web");
    web.Get("/", {Named("page")});
    api.Use({UpgradeGate});
    api.Get("/web/ws", {Named("ws")});
  }
  web::App app_;
};

TEST_F(ServiceShape, ClientsSeeTheConsequencesOfTheOrder) {
  struct Row {
    std::string_view method, target;
    bool upgrade;
    int status;
    std::string_view body, allow;
  } rows[] = {
      {"POST", "/api/auth/login", false, 200, "login", ""},
      {"POST", "/API/Auth/Login/?x=1", false, 200, "login", ""},
      {"POST", "/API/AUTH/LOGIN/", false, 200, "login", ""},
      {"POST", "/api/auth/register", false, 200, "register", ""},
      {"GET", "/api/auth/username", false, 200, "gate>name", ""},
      {"HEAD", "/api/auth/username", false, 200, "gate>name", ""},
      {"GET", "/api/web", false, 200, "page", ""},
      {"GET", "/api/web/", false, 200, "page", ""},
      {"HEAD", "/api/web/", false, 200, "page", ""},
      {"GET", "http://127.0.0.1:3000/api/web/?x", false, 200, "page", ""},
      {"GET", "/api/web/ws", false, 426, "Upgrade Required", ""},
      {"GET", "/api/web/ws", true, 200, "ws", ""},
      {"HEAD", "/api/web/ws", true, 200, "ws", ""},
      {"GET", "/api/auth/login", false, 426, "Upgrade Required", ""},
      {"POST", "/api/auth/%6Cogin", false, 426, "Upgrade Required", ""},
      {"POST", "/api/auth/username", false, 426, "Upgrade Required", ""},
      {"OPTIONS", "/api/auth/login", false, 426, "Upgrade Required", ""},
      {"GET", "/apix", false, 426, "Upgrade Required", ""},
      {"GET", "/api-docs", false, 426, "Upgrade Required", ""},
      {"GET", "/api/nothing", false, 426, "Upgrade Required", ""},
      {"GET", "/ap", false, 404, "Cannot GET /ap", ""},
      {"GET", "/", false, 404, "Cannot GET /", ""},
      {"GET", "/Foo/Bar/?q=1", false, 404, "Cannot GET /Foo/Bar/", ""},
      {"POST", "/web/ws", true, 404, "Cannot POST /web/ws", ""},
      {"PUT", "/api/web/", true, 405, "Method Not Allowed", "GET, HEAD"},
      {"POST", "/api/web/ws", true, 405, "Method Not Allowed", "GET, HEAD"},
      {"DELETE", "/api/auth/username/", true, 405, "Method Not Allowed", "GET, HEAD"},
      {"GET", "/api/auth/login", true, 405, "Method Not Allowed", "POST"},
      {"GET", "/api/nothing", true, 404, "Cannot GET /api/nothing", ""},
      {"GET", "/api/<b>", true, 404, "Cannot GET /api/&lt;b&gt;", ""},
      {"get", "/api/web/", false, 400, "Invalid http method", ""},
      {"PROPFIND", "/api/web/", true, 400, "Invalid http method", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target) +
                 (row.upgrade ? " (upgrade)" : ""));
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:3000"}};
    if (row.upgrade) {
      headers.push_back({"Connection", "Upgrade"});
      headers.push_back({"Upgrade", "websocket"});
    }
    http::Response response =
        Serve(app_, std::string(row.method), std::string(row.target), headers);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(HeaderOf(response, "Allow"), row.allow);
  }
}

}  // namespace
