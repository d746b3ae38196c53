// The start-up banner, printed once on standard output after the listening socket is bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

inline constexpr std::string_view kLayerName = "Parley";
inline constexpr std::string_view kLayerVersion = "1.0.0";

struct BannerInfo {
  std::string_view host = "0.0.0.0";  // the address the socket is bound to
  std::uint16_t port = 3000;
  std::size_t handlers = 0;  // handlers registered (a GET registration counts twice)
  int processes = 1;
  bool prefork = false;
  long pid = 0;
};

// The banner text: an empty line, then a box of box-drawing characters with the layer's name and
// version, the address to open in a browser (the loopback address when bound to all IPv4
// interfaces), the bound host and port, and the handler count, process count, pre-forking and
// process id. With `colour` the texts carry ANSI colour sequences; the box has the same shape
// either way. Ends with a newline.
std::string RenderBanner(const BannerInfo& info, bool colour);

// Colour is used only when standard output is a terminal, TERM is not "dumb" and NO_COLOR is not
// "1". `term` and `no_color` are the variables' values, null when unset.
bool BannerWantsColour(bool stdout_is_terminal, const char* term, const char* no_color);

// Renders the banner for this process (its pid, the environment, whether standard output is a
// terminal) and writes it through the console in one piece.
void PrintBanner(std::size_t handlers, std::string_view host, std::uint16_t port);

}  // namespace web
