#include "web/route_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/ascii.hpp"
#include "http/media_types.hpp"

namespace web {

// The state of one request's route walk; lives in RouteTable::Serve's frame for the whole walk.
// The views point into the request's target.
class RouteWalk {
 public:
  RouteWalk(const RouteTable& routes, const http::Request& request)
      : routes(routes),
        method(MethodIndex(request.method)),
        raw_path(RawPathOf(request)),
        routing_path(TrimTrailingSlashes(raw_path)) {}

  const RouteTable& routes;
  const int method;                     // index among the nine methods, -1 for any other
  const std::string_view raw_path;      // the target's path part as sent (empty when unusable)
  const std::string_view routing_path;  // `raw_path` without trailing "/"; compared in lower case
  std::size_t next_entry = 0;           // the entry of the method's list the walk resumes at
  const RouteEntry* current = nullptr;  // the entry whose handlers run now
  std::size_t next_handler = 0;         // the next handler of `current`
  bool matched_route = false;           // a non-middleware entry has matched
};

namespace {

using ascii::EqualsLower;
using ascii::IsHexDigit;

bool Matches(const RouteEntry& entry, std::string_view routing_path) {
  // Paths mostly come in lower case, as registered: one compare of the bytes settles those.
  if (!entry.middleware) {
    return routing_path == entry.routing_path || EqualsLower(routing_path, entry.routing_path);
  }
  // Middleware takes a plain prefix: "/api" also serves "/apix".
  if (entry.routing_path == "/") return true;
  return routing_path.size() >= entry.routing_path.size() &&
         EqualsLower(routing_path.substr(0, entry.routing_path.size()), entry.routing_path);
}

constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Unreserved characters and sub-delimiters, the characters of a registered name or IPv4
// address (RFC 3986 3.2.2), by table: every request's Host header is checked.
constexpr std::array<bool, 256> kHostNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    table[c] =
        IsUnreserved(ch) || std::string_view("!$&'()*+,;=").find(ch) != std::string_view::npos;
  }
  return table;
}();
bool IsHostNameChar(char c) { return kHostNameChars[static_cast<unsigned char>(c)]; }

// The bytes of a target that end a plain run of its path: a control character, which makes the
// target unusable, and the start of a query or fragment.
constexpr std::uint8_t kControlStop = 1;
constexpr std::uint8_t kQueryStop = 2;
constexpr std::array<std::uint8_t, 256> kTargetStops = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (IsControl(static_cast<unsigned char>(c))) table[c] = kControlStop;
  }
  table['?'] = kQueryStop;
  table['#'] = kQueryStop;
  return table;
}();

// Characters of `text` are allowed by `allowed` or form a percent escape "%HH" (RFC 3986 2.1).
template <typename Allowed>
bool AllOf(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2]))
        return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

// An IPv6 literal between brackets, with an optional zone "%25..." (RFC 6874).
bool IsValidIpLiteral(std::string_view literal) {
  std::size_t zone = literal.find('%');
  std::string_view address = literal.substr(0, zone);
  if (address.empty()) return false;
  for (char c : address) {
    if (!IsHexDigit(c) && c != ':' && c != '.') return false;
  }
  if (zone == std::string_view::npos) return true;
  std::string_view rest = literal.substr(zone);
  if (rest.size() <= 3 || rest.substr(0, 3) != "%25") return false;
  return AllOf(rest.substr(3), IsUnreserved);
}

// A scheme ("http") followed by "://": the target is in absolute form (RFC 9112 3.2.2).
bool IsAbsoluteForm(std::string_view target, std::size_t* authority_begin) {
  if (target.empty() || !IsAlpha(target[0])) return false;
  std::size_t i = 1;
  while (i < target.size() && (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return false;
  *authority_begin = i + 3;
  return true;
}

std::string_view CutAtQueryOrFragment(std::string_view text) {
  // A plain loop: find_first_of looks each byte up in its set with a call of its own.
  std::size_t end = 0;
  while (end < text.size() && text[end] != '?' && text[end] != '#') ++end;
  return text.substr(0, end);
}

// Makes `response` a plain-text answer with `status` and returns its body, emptied, for the
// caller to fill.
std::string& BeginPlainText(int status, http::Response& response) {
  response.status = status;
  response.content_type = http::kTextPlainUtf8;
  response.body.clear();
  response.file.reset();
  response.content_encoding.clear();
  return response.body;
}

// The methods other than the walk's own with a route for its path, when no route matched: the
// "Allow" list of a 405. 0 otherwise.
int OtherMethods(const RouteWalk& walk) {
  if (walk.method < 0 || walk.matched_route) return 0;
  return walk.routes.MethodsServing(walk.routing_path) & ~MethodBit(walk.method);
}

Error MethodNotAllowed(int others, Ctx& ctx) {
  std::string allow;
  for (int method = 0; method < kMethodCount; ++method) {
    if ((others & MethodBit(method)) == 0) continue;
    if (!allow.empty()) allow += ", ";
    allow += kMethods[method];
  }
  ctx.Response().SetHeader("Allow", std::move(allow));
  return Error::Status(405, "Method Not Allowed");
}

Error EndOfWalk(const RouteWalk& walk, Ctx& ctx) {
  if (const int others = OtherMethods(walk)) return MethodNotAllowed(others, ctx);
  return Error::Status(404, NotFoundText(ctx.Request().method, walk.raw_path));
}

// Appends NotFoundText(method, raw_path) to `out`.
void AppendNotFoundText(std::string_view method, std::string_view raw_path, std::string& out) {
  // Room for the whole text (each escape counted at its longest, five bytes) and no more, so that
  // a short text stays in the string's own room without an allocation.
  std::size_t escapes = 0;
  for (char c : raw_path) {
    if (c == '&' || c == '\'' || c == '<' || c == '>' || c == '"') ++escapes;
  }
  out.reserve(out.size() + 7 + method.size() + 1 + raw_path.size() + 4 * escapes);
  out.append("Cannot ").append(method).append(" ");
  if (escapes == 0) {
    out.append(raw_path);
    return;
  }
  for (char c : raw_path) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

// ApplyError(EndOfWalk(walk, ctx), response) for a walk that no handler served, with the 404's
// text written straight into the response's body, whose room is reused.
void AnswerEndOfWalk(const RouteWalk& walk, Ctx& ctx) {
  http::Response& response = ctx.Response();
  if (const int others = OtherMethods(walk)) {
    ApplyError(MethodNotAllowed(others, ctx), response);
    return;
  }
  AppendNotFoundText(ctx.Request().method, walk.raw_path, BeginPlainText(404, response));
}

asio::awaitable<Error> Ready(Error error) { co_return error; }

}  // namespace

int MethodIndex(std::string_view method) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (kMethods[i] == method) return i;
  }
  return -1;
}

std::string_view TrimTrailingSlashes(std::string_view raw_path) {
  if (raw_path.size() <= 1) return raw_path;
  std::size_t end = raw_path.find_last_not_of('/');
  return end == std::string_view::npos ? std::string_view() : raw_path.substr(0, end + 1);
}

std::string RoutingPathOf(std::string_view registered_path) {
  std::string_view trimmed = TrimTrailingSlashes(registered_path);
  std::string routing(trimmed);
  for (char& c : routing) c = ascii::Lower(c);
  return routing;
}

bool IsValidHost(std::string_view host) {
  // The usual host, a name or address of plain characters and perhaps a port, in one pass.
  std::size_t plain = 0;
  while (plain < host.size() && IsHostNameChar(host[plain])) ++plain;
  if (plain == host.size()) return true;
  if (host[plain] == ':') {
    std::size_t digit = plain + 1;
    while (digit < host.size() && IsDigit(host[digit])) ++digit;
    if (digit == host.size()) return true;
  }
  std::string_view rest;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || !IsValidIpLiteral(host.substr(1, close - 1))) {
      return false;
    }
    rest = host.substr(close + 1);
  } else {
    std::size_t colon = host.find(':');
    if (!AllOf(host.substr(0, colon), IsHostNameChar)) return false;
    if (colon != std::string_view::npos) rest = host.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  for (char c : rest.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string_view RawPathOf(const http::Request& request) {
  std::string_view target = request.target;
  // Most targets hold neither a control character nor a query: one pass by table finds both.
  std::size_t i = 0;
  while (i < target.size() && kTargetStops[static_cast<unsigned char>(target[i])] == 0) ++i;
  for (std::size_t k = i; k < target.size(); ++k) {
    if (kTargetStops[static_cast<unsigned char>(target[k])] == kControlStop) return {};
  }
  std::size_t authority_begin = 0;
  if (IsAbsoluteForm(target, &authority_begin)) {
    // The authority of an absolute-form target replaces the Host header (RFC 9112 3.2.2).
    std::size_t path_begin = target.find_first_of("/?#", authority_begin);
    if (path_begin == std::string_view::npos) path_begin = target.size();
    std::string_view authority = target.substr(authority_begin, path_begin - authority_begin);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!IsValidHost(authority)) return {};
    return CutAtQueryOrFragment(target.substr(path_begin));
  }
  std::optional<std::string_view> host = request.Header("Host");
  if (host && !IsValidHost(*host)) return {};
  return target.substr(0, i);  // the first stop, if any, is the query's or fragment's
}

std::string NotFoundText(std::string_view method, std::string_view raw_path) {
  std::string text;
  AppendNotFoundText(method, raw_path, text);
  return text;
}

void ApplyError(const Error& error, http::Response& response) {
  BeginPlainText(error.Code(), response) = error.Text();
}

void RouteTable::Add(int method_mask, std::string registered_path, std::vector<Handler> handlers,
                     bool middleware) {
  auto entry = std::make_unique<RouteEntry>();
  entry->methods = method_mask & kAllMethods;
  entry->middleware = middleware;
  entry->routing_path = RoutingPathOf(registered_path);
  entry->registered_path = std::move(registered_path);
  entry->handlers = std::move(handlers);
  for (int method = 0; method < kMethodCount; ++method) {
    if (entry->methods & MethodBit(method)) by_method_[method].push_back(entry.get());
  }
  if (!middleware) {
    auto same = std::find_if(route_paths_.begin(), route_paths_.end(),
                             [&](const RoutePath& p) { return p.routing_path == entry->routing_path; });
    if (same == route_paths_.end()) {
      route_paths_.push_back({entry->routing_path, entry->methods});
    } else {
      same->methods |= entry->methods;
    }
  }
  entries_.push_back(std::move(entry));
}

int RouteTable::MethodsServing(std::string_view routing_path) const {
  for (const RoutePath& p : route_paths_) {
    if (EqualsLower(routing_path, p.routing_path)) return p.methods;
  }
  return 0;
}

const Handler* RouteTable::Advance(RouteWalk& walk) {
  for (;;) {
    if (walk.current != nullptr) {
      const RouteEntry* entry = walk.current;
      if (walk.next_handler < entry->handlers.size()) return &entry->handlers[walk.next_handler++];
      walk.current = nullptr;
    }
    if (walk.method < 0) return nullptr;
    const std::vector<const RouteEntry*>& entries = walk.routes.by_method_[walk.method];
    while (walk.next_entry < entries.size()) {
      const RouteEntry* entry = entries[walk.next_entry++];
      if (Matches(*entry, walk.routing_path)) {
        if (!entry->middleware) walk.matched_route = true;
        walk.current = entry;
        walk.next_handler = 0;
        break;
      }
    }
    if (walk.current == nullptr) return nullptr;
  }
}

asio::awaitable<Error> RouteTable::Next(RouteWalk* walk_state, Ctx& ctx) {
  if (walk_state == nullptr) {
    return Ready(Error::Status(404, NotFoundText(ctx.Request().method, RawPathOf(ctx.Request()))));
  }
  // The handler's coroutine is returned as it is, without a frame of our own around it.
  if (const Handler* handler = Advance(*walk_state)) return (*handler)(ctx);
  return Ready(EndOfWalk(*walk_state, ctx));
}

asio::awaitable<void> RouteTable::Serve(http::Request& request, http::Response& response) const {
  RouteWalk walk(*this, request);
  if (walk.method < 0) {
    response.status = 400;
    response.body = "Invalid http method";
    co_return;
  }
  Ctx ctx(request, response, &walk);
  // A walk that no handler serves (a 404) ends here, without a coroutine for its result.
  const Handler* first = Advance(walk);
  if (first == nullptr) {
    AnswerEndOfWalk(walk, ctx);
    co_return;
  }
  Error error = co_await (*first)(ctx);
  if (error) ApplyError(error, response);
}

}  // namespace web
