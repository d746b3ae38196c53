/*
 * Turns registrations made on groups into entries of a single route table and serves that table
 * over TCP. A group holds just a joined prefix and a pointer to its application, so its
 * registrations all end in App::Add, which counts the handlers and passes the entry to the table.
 * Listen reads the address, binds, prints the banner with the count reached by then and runs the
 * server on the function that Handler makes, so routes have to be registered before it is called.
 */
#include "web/app.hpp"

#include <bit>
#include <charconv>
#include <utility>

#include "server/listen_socket.hpp"
#include "server/server.hpp"
#include "web/banner.hpp"
#include "web/route_table.hpp"

namespace web {

// An empty path returns the prefix as it is, trailing slashes included. Otherwise the prefix loses
// all its trailing slashes and one is put before the path if it has none: "/api/" and "auth" give
// "/api/auth", "/" and "x" give "/x".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  std::size_t end = prefix.find_last_not_of('/');
  prefix = end == std::string_view::npos ? std::string_view() : prefix.substr(0, end + 1);
  std::string joined(prefix);
  if (path.front() != '/') joined += '/';
  joined.append(path);
  return joined;
}

Group Group::MakeGroup(std::string_view prefix) const {
  return Group(app_, JoinPath(prefix_, prefix));
}

void Group::Get(std::string_view path, std::vector<Handler> handlers) const {
  app_->Add(MethodBit(kMethodHead) | MethodBit(kMethodGet), JoinPath(prefix_, path),
            std::move(handlers), false);
}

void Group::Post(std::string_view path, std::vector<Handler> handlers) const {
  app_->Add(MethodBit(kMethodPost), JoinPath(prefix_, path), std::move(handlers), false);
}

void Group::Use(std::vector<Handler> handlers) const {
  app_->Add(kAllMethods, prefix_, std::move(handlers), true);
}

App::App() : routes_(std::make_unique<RouteTable>()) {}
App::~App() = default;

Group App::MakeGroup(std::string_view prefix) { return Group(this, JoinPath("", prefix)); }

void App::Add(int method_mask, std::string registered_path, std::vector<web::Handler> handlers,
              bool middleware) {
  // Use on a group with an empty prefix arrives here with an empty path, which becomes "/".
  if (registered_path.empty() || registered_path.front() != '/') {
    registered_path.insert(registered_path.begin(), '/');
  }
  // Each registration counts its handlers once per method it adds, middleware once in all.
  std::size_t lists = middleware ? 1
                                 : static_cast<std::size_t>(std::popcount(
                                       static_cast<unsigned>(method_mask & kAllMethods)));
  // Two handlers given to Get add 4, two given to Use add 2. The size has to be read before the
  // next line moves the vector away.
  handler_count_ += handlers.size() * lists;
  routes_->Add(method_mask, std::move(registered_path), std::move(handlers), middleware);
}

server::RequestHandler App::Handler() const {
  // The table outlives every request: the application lives until the process ends.
  const RouteTable* routes = routes_.get();
  return [routes](http::Request& request, http::Response& response) {
    return routes->Serve(request, response);
  };
}

std::size_t App::HandlerCount() const { return handler_count_; }

Error App::Listen(std::string_view address) {
  // ":3000" splits into an empty host and "3000"; without a colon the whole address is taken as
  // the port.
  std::size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
  std::string_view port_text =
      colon == std::string_view::npos ? address : address.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // A value above 65535 does not fit the 16-bit port and sets ec; the end check refuses trailing
  // text such as "80x".
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return Error::Plain("failed to listen: listen tcp4 " + std::string(address) + ": invalid port");
  }
  if (host.empty()) host = "0.0.0.0";

  server::ListenResult listening = server::ListenTcp4(host, port, address);
  if (listening.error) return Error::Plain("failed to listen: " + listening.error.Text());
  PrintBanner(HandlerCount(), host, server::BoundPort(listening.socket.Get()));
  // The server lives until the process ends: when accepting fails, the caller writes the fatal
  // line and exits at once, without waiting for connections or sessions to wind down.
  auto* server = new server::Server(std::move(listening.socket), Handler());
  const server::NetError failure = server->Run();
  if (!failure) return {};  // stopped
  return Error::Plain(failure.Text());
}

}  // namespace web
