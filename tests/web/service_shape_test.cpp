// The service's route table as the start-up code registers it.
#include <gtest/gtest.h>

#include <string>

#include "service.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace {

TEST(ServiceRoutes, RegistersTheTableInItsOrder) {
  // Declared before the app, so it is destroyed after it.
  std::unique_ptr<repository::AuthRepository> store = parley::MakeAccountStore();
  web::App app;
  parley::RegisterRoutes(app, *store);
  // GET routes count twice because of HEAD: (2 + 1 + 1) * 2 = 8, then one for the middleware, one
  // for login and one for register.
  EXPECT_EQ(app.HandlerCount(), 11u);

  struct Expected {
    std::string_view registered, routing;
    bool middleware;
    std::size_t handlers;
  };
  auto check = [&](int method, std::vector<Expected> expected) {
    SCOPED_TRACE(web::kMethods[method]);
    const auto& entries = app.Routes().EntriesFor(method);
    // Guards the indexing below; a failure leaves only this lambda, and the checks of the other
    // methods still run.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(entries[i]->registered_path, expected[i].registered) << i;
      EXPECT_EQ(entries[i]->routing_path, expected[i].routing) << i;
      EXPECT_EQ(entries[i]->middleware, expected[i].middleware) << i;
      EXPECT_EQ(entries[i]->handlers.size(), expected[i].handlers) << i;
    }
  };
  // Order matters, as the walk follows it: "/api/web/ws" stands behind the "/api" middleware and
  // is reached only if that passes on, while the first two routes come before it.
  const std::vector<Expected> get = {{"/api/auth/username", "/api/auth/username", false, 2},
                                     {"/api/web/", "/api/web", false, 1},
                                     {"/api", "/api", true, 1},
                                     {"/api/web/ws", "/api/web/ws", false, 1}};
  check(web::kMethodGet, get);
  check(web::kMethodHead, get);
  check(web::kMethodPost, {{"/api/auth/login", "/api/auth/login", false, 1},
                           {"/api/auth/register", "/api/auth/register", false, 1},
                           {"/api", "/api", true, 1}});
  // From 3 on, the methods have no routes, just the middleware.
  for (int method = 3; method < web::kMethodCount; ++method) {
    check(method, {{"/api", "/api", true, 1}});
  }
}

}  // namespace
