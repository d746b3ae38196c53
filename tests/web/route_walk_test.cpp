/*
 * Checks routing from the path helpers up to whole requests served by a web::App. Small handlers
 * append a mark to the response body and then pass on or answer, so the final body spells out
 * which handlers ran and in what order. When a walk ends in an error, the error's text replaces
 * those marks. The tests register entries through groups first, then send requests through Serve
 * and read the finished response.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "walk_driver.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace {

namespace asio = boost::asio;
using web_testing::HeaderOf;
using web_testing::Serve;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Appends `mark` to the body and passes on.
web::Handler Pass(std::string mark) {
  // The mark is captured by value because the factory's parameter is gone when a request arrives.
  // It lives in the lambda object and not in the coroutine's frame, so the handler must outlive
  // every coroutine it starts.
  return [mark](web::Ctx& ctx) -> asio::awaitable<web::Error> {
    ctx.Response().body += mark;
    co_return co_await ctx.Next();
  };
}

// Appends `mark` to the body and answers.
web::Handler Answer(std::string mark) {
  return [mark](web::Ctx& ctx) -> asio::awaitable<web::Error> {
    ctx.Response().body += mark;
    // An empty Error means success: the walk stops here and the response stands as written.
    co_return web::Error();
  };
}

// Appends `mark` to the body and passes on without a coroutine of its own.
web::Handler PassAtOnce(std::string mark) {
  return [mark](web::Ctx& ctx) -> web::Outcome {
    ctx.Response().body += mark;
    // Hands the walk an outcome to continue from, where Pass awaits the rest of the walk inside
    // its own coroutine. Code placed after this call could not see the result of later handlers.
    return ctx.PassOn();
  };
}

TEST(JoinPath, JoinsPrefixesAndPaths) {
  // Slashes at the joint collapse to one, as in "/api//" + "/x/" = "/api/x/", while those at the
  // end of the path stay. An empty path leaves the prefix untouched, even its last slash, and an
  // empty prefix still gives a non-empty path its leading slash. Letter case is kept.
  struct Row {
    std::string_view prefix, path, joined;
  } rows[] = {
      {"/api", "auth", "/api/auth"},
      {"/api/auth", "/login", "/api/auth/login"},
      {"/api/web", "/", "/api/web/"},
      {"/api", "/web/ws", "/api/web/ws"},
      {"/api", "", "/api"},
      {"/api/", "", "/api/"},
      {"/api/", "x", "/api/x"},
      {"/api//", "/x/", "/api/x/"},
      {"", "api", "/api"},
      {"", "/api", "/api"},
      {"", "", ""},
      {"/", "/", "/"},
      {"/Api", "Login", "/Api/Login"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.prefix) + " + " + std::string(row.path));
    EXPECT_EQ(web::JoinPath(row.prefix, row.path), row.joined);
  }
}

TEST(RouteTable, RegisteredAndRoutingPathsOfEntries) {
  web::App app;
  web::Group root = app.MakeGroup("");
  root.Use({Answer("m")});                // empty prefix: registered "/"
  web::Group api = app.MakeGroup("api");  // no leading "/": joined to "/api"
  api.Get("/Web/", {Answer("w")});
  api.MakeGroup("auth").Post("Login//", {Answer("l")});
  api.Use({Answer("u")});

  // Each method has its own list, in the order of the registering calls, whichever group made
  // them. GET holds the root middleware, the /api/Web/ route and the /api middleware; the POST
  // route is absent. The registered path keeps its spelling, and the routing path is the trimmed,
  // lower-case form used for matching.
  const auto& get = app.Routes().EntriesFor(web::kMethodGet);
  ASSERT_EQ(get.size(), 3u);
  EXPECT_EQ(get[0]->registered_path, "/");
  EXPECT_EQ(get[0]->routing_path, "/");
  EXPECT_EQ(get[1]->registered_path, "/api/Web/");
  EXPECT_EQ(get[1]->routing_path, "/api/web");
  EXPECT_EQ(get[2]->registered_path, "/api");
  EXPECT_TRUE(get[2]->middleware);

  const auto& post = app.Routes().EntriesFor(web::kMethodPost);
  ASSERT_EQ(post.size(), 3u);
  EXPECT_EQ(post[1]->registered_path, "/api/auth/Login//");
  EXPECT_EQ(post[1]->routing_path, "/api/auth/login");
  EXPECT_EQ(app.Routes().EntriesFor(web::kMethodHead).size(), 3u);
  // The methods with no route of their own hold just the two middleware entries.
  for (int method : {3, 4, 5, 6, 7, 8}) {
    EXPECT_EQ(app.Routes().EntriesFor(method).size(), 2u) << web::kMethods[method];
  }
  // 1 + 2 (GET counts HEAD too) + 1 + 1.
  EXPECT_EQ(app.HandlerCount(), 5u);
}

TEST(RoutingPath, TrimsAndLowers) {
  EXPECT_EQ(web::RoutingPathOf("/API/Web/"), "/api/web");
  EXPECT_EQ(web::RoutingPathOf("/"), "/");
  EXPECT_EQ(web::RoutingPathOf("/a///"), "/a");
  // A path of one slash is kept, but two slashes are both trimmed, which leaves nothing.
  EXPECT_EQ(web::RoutingPathOf("//"), "");
  EXPECT_EQ(web::TrimTrailingSlashes("/"), "/");
  EXPECT_EQ(web::TrimTrailingSlashes("/Foo/Bar/"), "/Foo/Bar");
  EXPECT_EQ(web::TrimTrailingSlashes(""), "");
}

TEST(RoutingPath, RawPathOfTargetAndHost) {
  // An empty raw path is the result for a target or host that is refused, and also for an absolute
  // form that has no path. Control characters are refused even in the query or fragment, which are
  // cut off. An absolute target brings its own host, so the invalid Host header "ignored host"
  // does no harm there.
  struct Row {
    std::string_view name, target;
    std::optional<std::string_view> host;
    std::string_view raw_path;
  } rows[] = {
      {"query and fragment cut", "/a/B?x=1#y", "h", "/a/B"},
      {"fragment before query", "/a#f?x", "h", "/a"},
      {"kept as sent", "/%7E/./../x//", "h", "/%7E/./../x//"},
      {"asterisk", "*", "h", "*"},
      {"no host header", "/x", std::nullopt, "/x"},
      {"host with port", "/x", "example.com:3000", "/x"},
      {"host with empty port", "/x", "example.com:", "/x"},
      {"host with escape", "/x", "exa%41mple", "/x"},
      {"ipv6 host", "/x", "[::1]:3000", "/x"},
      {"ipv6 host with zone", "/x", "[fe80::1%25eth0]", "/x"},
      {"port not digits", "/x", "example.com:30a0", ""},
      {"bad escape", "/x", "exa%4", ""},
      {"bad escape digits", "/x", "exa%zzmple", ""},
      {"slash in host", "/x", "a/b", ""},
      {"space in host", "/x", "a b", ""},
      {"unclosed ipv6", "/x", "[::1", ""},
      {"junk after ipv6", "/x", "[::1]x", ""},
      {"control char in target", "/a\x01", "h", ""},
      {"delete char in target", "/a\x7f", "h", ""},
      {"control char in the query", "/a?b\x01", "h", ""},
      {"control char in the fragment", "/a#b\x1f", "h", ""},
      {"absolute form", "http://example.com:3000/x/Y?z", "ignored host", "/x/Y"},
      {"absolute form without path", "http://example.com", "h", ""},
      {"absolute form with query only", "http://example.com?q", "h", ""},
      {"absolute form with user", "http://u@example.com/x", "h", "/x"},
      {"absolute form bad port", "http://example.com:3x/x", "h", ""},
      {"absolute form bad host", "http://exa<mple.com/x", "h", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request request;
    request.method = "GET";
    request.target = row.target;
    // A row without a host sends no header at all, which is accepted.
    if (row.host) request.headers.push_back({"host", *row.host});
    EXPECT_EQ(web::RawPathOf(request), row.raw_path);
  }
}

TEST(RouteWalk, RunsHandlersAndPassesOnInRegistrationOrder) {
  web::App app;
  web::Group root = app.MakeGroup("");
  root.Use({Pass("a")});
  root.Get("/x", {Pass("b"), Pass("c")});
  root.Post("/x", {Answer("P")});
  root.Use({Pass("d")});
  root.Get("/X/", {Answer("e")});
  root.Get("/x", {Answer("never")});

  // The walk for /x runs a, then b and c of one entry, then d, then e, whose path /X/ matches once
  // trimmed and lowered. That handler answers, so the last route is not reached.
  http::Response get = Serve(app, "GET", "/x");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "abcde");
  EXPECT_EQ(Serve(app, "HEAD", "/x?q").body, "abcde");
  // The POST route answers before the second middleware, so d is missing.
  EXPECT_EQ(Serve(app, "POST", "/x").body, "aP");
  // Only middleware matches here.
  EXPECT_EQ(Serve(app, "PUT", "/y").body, "Cannot PUT /y");
}

// Handlers that finish at once and coroutines pass on to each other in any order; an error
// given at once reaches the walk's end like an awaited one.
TEST(RouteWalk, HandlersThatFinishAtOncePassOnLikeCoroutines) {
  web::App app;
  web::Group root = app.MakeGroup("");
  root.Use({PassAtOnce("a")});
  root.Get("/x", {Pass("b"), PassAtOnce("c"), Answer("d")});
  // The lambda names web::Outcome as its return type so that a plain Error can be returned without
  // a coroutine. The middleware's mark "a" is already in the body by then, and the error's text
  // replaces it.
  root.Get("/teapot", {[](web::Ctx&) -> web::Outcome { return web::Error::Status(418, "tea"); }});
  root.Get("/end", {PassAtOnce("e")});

  EXPECT_EQ(Serve(app, "GET", "/x").body, "abcd");
  http::Response teapot = Serve(app, "GET", "/teapot");
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "tea");
  http::Response end = Serve(app, "GET", "/end");
  EXPECT_EQ(end.status, 404);
  EXPECT_EQ(end.body, "Cannot GET /end");
}

// Middleware takes its prefix as plain text, letter case ignored; a route takes its whole path,
// percent escapes not decoded.
TEST(RouteWalk, MiddlewareServesEveryPathStartingWithItsPrefix) {
  web::App app;
  web::Group api = app.MakeGroup("/api");
  api.MakeGroup("auth").Post("/login", {Answer("login")});
  api.Use({Answer("gate")});
  // The login route matches in any letter case, with a slash at the end and a query. With %6C in
  // place of the l it does not match, and a GET does not match the POST route, so both fall
  // through to the gate. The prefix need not end at a slash: /apix is served too, while /ap is too
  // short.
  struct Row {
    std::string_view method, target, body;
  } rows[] = {
      {"POST", "/API/Auth/Login/?x=1", "login"},
      {"POST", "/api/auth/%6Cogin", "gate"},
      {"GET", "/api/auth/login", "gate"},
      {"OPTIONS", "/api", "gate"},
      {"GET", "/Api/", "gate"},
      {"GET", "/apix", "gate"},
      {"GET", "/api-docs", "gate"},
      {"GET", "/ap", "Cannot GET /ap"},
      {"GET", "/", "Cannot GET /"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
    EXPECT_EQ(Serve(app, std::string(row.method), std::string(row.target)).body, row.body);
  }
}

TEST(RouteWalk, MethodNotAllowedListsOtherMethodsInFixedOrder) {
  web::App app;
  web::Group root = app.MakeGroup("");
  root.Post("/x", {Answer("P")});
  root.Get("/x", {Pass("g")});
  root.Use({Pass("m")});

  // PATCH has no route of its own for /x, but other methods do, so the walk ends in 405 and not
  // 404. The middleware matches every path and must not count as such a route. Allow follows the
  // fixed method order, although POST was registered before GET, and GET brings HEAD with it.
  http::Response patch = Serve(app, "PATCH", "/X/");
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.body, "Method Not Allowed");
  EXPECT_EQ(HeaderOf(patch, "Allow"), "GET, HEAD, POST");
  EXPECT_EQ(patch.content_type, kTextPlain);

  http::Response head = Serve(app, "HEAD", "/Y");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "Cannot HEAD /Y");
  // The middleware alone matches /Y, under every method, so there is nothing to allow.
  EXPECT_EQ(head.FindHeader("Allow"), nullptr);

  // A method entry matched and passed on to the end: 404, though POST has the path.
  http::Response get = Serve(app, "GET", "/x");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "Cannot GET /x");
  EXPECT_EQ(get.FindHeader("Allow"), nullptr);
}

TEST(RouteWalk, MethodsOutsideTheNineAreRefused) {
  web::App app;
  int runs = 0;
  // Counts the requests that reach a handler. The lambda refers to the local counter, which
  // outlives every Serve call below.
  app.MakeGroup("").Use({[&runs](web::Ctx& ctx) -> asio::awaitable<web::Error> {
    ++runs;
    co_return co_await ctx.Next();
  }});
  // Method names must match exactly, letter case and length included. The refusal comes before any
  // handler runs, and unlike the error answers in the other tests it sets no content type.
  for (std::string method : {"get", "Get", "PROPFIND", "", "GET ", "PATCHX"}) {
    SCOPED_TRACE(method);
    http::Response response = Serve(app, method, "/");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "Invalid http method");
    EXPECT_FALSE(response.content_type.has_value());
  }
  EXPECT_EQ(runs, 0);
  for (std::string_view method : web::kMethods) {
    http::Response response = Serve(app, std::string(method), "/");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Cannot " + std::string(method) + " /");
  }
  // One run for each of the nine methods: the refused requests added none.
  EXPECT_EQ(runs, 9);
}

TEST(RouteWalk, NotFoundEchoesThePathWithFiveCharactersEscaped) {
  web::App app;
  // The path is escaped as it was sent, with no decoding first: %3C stays as it is, and the & of a
  // ready-made &amp; is escaped again to &amp;amp;. The query is cut before the echo.
  struct Row {
    std::string_view target, body;
  } rows[] = {
      {"/", "Cannot GET /"},
      {"/Foo/Bar/?q=1", "Cannot GET /Foo/Bar/"},
      {"/a&b'c<d>e\"f", "Cannot GET /a&amp;b&#39;c&lt;d&gt;e&#34;f"},
      {"/%3Cscript%3E/&amp;", "Cannot GET /%3Cscript%3E/&amp;amp;"},
      {"/a;b=c(d)!", "Cannot GET /a;b=c(d)!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    http::Response response = Serve(app, "GET", std::string(row.target));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.content_type, kTextPlain);
  }
  // An invalid host makes the path empty.
  http::Response bad_host = Serve(app, "GET", "/x", {{"Host", "a:b:c"}});
  // The port part "b:c" is not all digits, so the host is refused and nothing follows the method.
  EXPECT_EQ(bad_host.body, "Cannot GET ");
}

TEST(ErrorConversion, TurnsErrorsIntoPlainTextAnswers) {
  struct Row {
    std::string_view name;
    web::Error error;
    int status;
    std::string_view body;
  } rows[] = {
      {"plain with empty text", web::Error::Plain(""), 500, ""},
      {"plain", web::Error::Plain("couldn't register user"), 500, "couldn't register user"},
      {"status", web::Error::Status(401, "you have to be logged in to do that"), 401,
       "you have to be logged in to do that"},
      {"status with empty text", web::Error::Status(422, ""), 422, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    web::App app;
    web::Error error = row.error;
    // The handler captures its own copy of the row's error and returns it after filling in the
    // response.
    app.MakeGroup("").Get("/", {[error](web::Ctx& ctx) -> asio::awaitable<web::Error> {
                            // Leaves a half-built answer behind, to show what the conversion
                            // replaces and what it keeps. The body, type, encoding and file
                            // describe the abandoned content: a gzip label left on plain text
                            // would make a client try to unpack it.
                            http::Response& response = ctx.Response();
                            response.body = "partial body";
                            response.content_type = "application/json";
                            response.content_encoding = "gzip";
                            response.file = http::FileBody{7, 0, 100, nullptr};
                            response.cookies.push_back("session-token=abc; path=/");
                            response.AddHeader("X-Trace", "1");
                            co_return error;
                          }});
    http::Response response = Serve(app, "GET", "/");
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.content_type, kTextPlain);
    EXPECT_FALSE(response.file.has_value());
    EXPECT_EQ(response.content_encoding, "");
    EXPECT_EQ(response.BodyLength(), row.body.size());
    // Cookies and added headers survive the error, so a handler can set a cookie and still fail.
    // The lookup of x-trace also ignores letter case.
    ASSERT_EQ(response.cookies.size(), 1u);
    EXPECT_EQ(HeaderOf(response, "x-trace"), "1");
  }
}

TEST(ErrorConversion, HandlerMayReplaceTheErrorOfTheWalksEnd) {
  web::App app;
  web::Group root = app.MakeGroup("");
  root.Use({[](web::Ctx& ctx) -> asio::awaitable<web::Error> {
    // The end of the walk comes back as an ordinary return value, and it becomes a response only
    // after the outermost handler has returned. So middleware can look at it and give another:
    // here the 404 becomes a plain error, which is answered with 500.
    web::Error after = co_await ctx.Next();
    if (after.Code() == 404) co_return web::Error::Plain("wrapped: " + after.Text());
    co_return after;
  }});
  http::Response response = Serve(app, "GET", "/nothing");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "wrapped: Cannot GET /nothing");
}

}  // namespace
