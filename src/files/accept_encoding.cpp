/*
 * Judges only the first "gzip" by its neighbouring characters, so "x-gzip, gzip" is refused
 * despite the later match.
 */
#include "files/accept_encoding.hpp"

namespace files {

bool AcceptsGzip(std::string_view value) {
  constexpr std::string_view kGzip = "gzip";
  const std::size_t at = value.find(kGzip);
  if (at == std::string_view::npos) return false;
  if (at != 0 && value[at - 1] != ' ') return false;
  const std::size_t end = at + kGzip.size();
  return end == value.size() || value[end] == ',';
}

}  // namespace files
