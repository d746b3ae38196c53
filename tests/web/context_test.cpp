/*
 * Drives a single web::Ctx directly, with no route table behind it, to check its statuses, locals
 * and Next. The fixture builds a fresh request, response and context for each test. Calls go
 * through the context, and the checks read the response it refers to.
 */
#include "web/context.hpp"

#include <gtest/gtest.h>

#include <any>
#include <string>

#include "walk_driver.hpp"

namespace {

using web_testing::OwnedRequest;
using web_testing::RunToEnd;

// Members are built in declaration order: the request is made from `owned`, and the context from
// the request and response, so this order must stay.
struct CtxFixture : ::testing::Test {
  OwnedRequest owned{"GET", "/Some/Path/?q", {}, {}};
  http::Request request = owned.View();
  http::Response response;
  web::Ctx ctx{request, response};
};

TEST_F(CtxFixture, SendStatusGivesThePhraseOnlyToAnEmptyBody) {
  struct Row {
    int code;
    std::string_view body;
  } rows[] = {
      {401, "Unauthorized"},
      {426, "Upgrade Required"},
      {100, "Continue"},
      {413, "Request Entity Too Large"},
      {511, "Network Authentication Required"},
      {299, ""},
      {99, ""},
      {512, ""},
      {600, ""},
      {0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // The phrase left by the row before would otherwise count as a body and stay.
    response = http::Response();
    ctx.SendStatus(row.code);
    EXPECT_EQ(response.status, row.code);
    EXPECT_EQ(response.body, row.body);
    EXPECT_FALSE(response.content_type.has_value());
  }

  response = http::Response();
  ctx.SendString("already here");
  ctx.SendStatus(401);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, "already here");

  response = http::Response();
  // A file also counts as a body, so no phrase is written beside it.
  response.file = http::FileBody{3, 0, 10, nullptr};
  ctx.SendStatus(404);
  EXPECT_EQ(response.body, "");
}

TEST_F(CtxFixture, LocalsAreKeptByNameAndReplaced) {
  EXPECT_EQ(ctx.Local("user"), nullptr);
  ctx.SetLocal("user", std::string("ada"));
  ctx.SetLocal("other", 7);
  ctx.SetLocal("user", std::string("grace"));
  ASSERT_NE(ctx.Local("user"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Local("user")), "grace");
  EXPECT_EQ(std::any_cast<int>(*ctx.Local("other")), 7);
  EXPECT_EQ(ctx.Local("User"), nullptr);
}

// Two keys of one type: locals kept by type alone would fail the test below.
constexpr web::LocalKey<std::string> kFirstKey;
constexpr web::LocalKey<std::string> kSecondKey;

TEST_F(CtxFixture, PointerLocalsAreKeptByKeyAndCleared) {
  const std::string ada = "ada", grace = "grace";
  EXPECT_EQ(ctx.Local(kFirstKey), nullptr);
  ctx.SetLocal(kFirstKey, &ada);
  ctx.SetLocal(kSecondKey, &grace);
  EXPECT_EQ(ctx.Local(kFirstKey), &ada);
  EXPECT_EQ(ctx.Local(kSecondKey), &grace);
  ctx.SetLocal(kFirstKey, &grace);
  EXPECT_EQ(ctx.Local(kFirstKey), &grace);
  ctx.SetLocal(kSecondKey, nullptr);
  EXPECT_EQ(ctx.Local(kSecondKey), nullptr);
  EXPECT_EQ(ctx.Local(kFirstKey), &grace);
}

TEST_F(CtxFixture, NextWithoutRouteTableEndsTheWalk) {
  web::Error error = RunToEnd(ctx.Next());
  // The path keeps its letter case and last slash and loses the query: /Some/Path/?q gives
  // /Some/Path/.
  EXPECT_EQ(error, web::Error::Status(404, "Cannot GET /Some/Path/"));
}

}  // namespace
