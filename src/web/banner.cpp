/*
 * Draws the start-up box in two passes: the rows are first built and measured, then each is padded
 * to the widest one and framed. Colours are held beside the texts instead of inside them, so
 * escape sequences never count towards the width. RenderBanner depends on its arguments alone;
 * PrintBanner is the part that reads the process id, the terminal state and the environment.
 */
#include "web/banner.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/console.hpp"

namespace web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";

// A piece of a banner row with its colour (empty: none).
struct Piece {
  std::string text;
  std::string_view colour;
};
using Row = std::vector<Piece>;  // an empty row draws the separator

std::size_t Width(const Row& row) {
  std::size_t width = 0;
  for (const Piece& piece : row) width += piece.text.size();  // all texts are ASCII
  return width;
}

// The two extra dashes cover the space that a text row has inside each border.
std::string Rule(std::string_view left, std::string_view right, std::size_t width) {
  std::string line(left);
  for (std::size_t i = 0; i < width + 2; ++i) line += "\u2500";
  line += right;
  line += '\n';
  return line;
}

Row Field(std::string_view label, std::string value, std::string_view colour) {
  std::string padded(label);
  // Thirteen columns line the values up; a longer label would be cut off here.
  padded.resize(13, ' ');
  return {{std::move(padded), {}}, {std::move(value), colour}};
}

}  // namespace

std::string RenderBanner(const BannerInfo& info, bool colour) {
  std::string port = std::to_string(info.port);
  // A socket bound to every interface is reached through the loopback address.
  std::string_view browse_host = info.host == "0.0.0.0" ? "127.0.0.1" : info.host;
  std::vector<Row> rows = {
      {{std::string(kLayerName), kBold}, {" ", {}}, {std::string(kLayerVersion), kCyan}},
      {{"Open ", {}}, {"http://" + std::string(browse_host) + ":" + port, kCyan}},
      {{"Bound on host " + std::string(info.host) + ", port " + port, {}}},
      {},
      Field("Handlers", std::to_string(info.handlers), kGreen),
      Field("Processes", std::to_string(info.processes), kGreen),
      Field("Pre-forking", info.prefork ? "enabled" : "disabled", kYellow),
      Field("PID", std::to_string(info.pid), kGreen),
  };
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, Width(row));

  std::string text = "\n";
  text += Rule("\u256d", "\u256e", width);
  for (const Row& row : rows) {
    if (row.empty()) {
      text += Rule("\u251c", "\u2524", width);
      continue;
    }
    text += "\u2502 ";
    for (const Piece& piece : row) {
      bool paint = colour && !piece.colour.empty();
      if (paint) text += piece.colour;
      text += piece.text;
      if (paint) text += kReset;
    }
    // The subtraction cannot wrap, since width is the maximum over these same rows.
    text.append(width - Width(row), ' ');
    text += " \u2502\n";
  }
  text += Rule("\u2570", "\u256f", width);
  return text;
}

bool BannerWantsColour(bool stdout_is_terminal, const char* term, const char* no_color) {
  if (!stdout_is_terminal) return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  // The value has to be exactly "1"; NO_COLOR set to an empty text or to "0" leaves colour on.
  if (no_color != nullptr && std::string_view(no_color) == "1") return false;
  return true;
}

void PrintBanner(std::size_t handlers, std::string_view host, std::uint16_t port) {
  BannerInfo info;
  // The view is not copied, so the caller's host text must stay alive until the banner is
  // rendered. Processes and pre-forking keep their defaults, 1 and "disabled".
  info.host = host;
  info.port = port;
  info.handlers = handlers;
  info.pid = static_cast<long>(::getpid());
  bool colour =
      BannerWantsColour(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM"), std::getenv("NO_COLOR"));
  console::Write(RenderBanner(info, colour));
}

}  // namespace web
