/*
 * Checks the start-up banner as text: its box must have straight edges, its fields must show the
 * given values, and colour may add nothing but escape sequences. The helpers measure what a
 * terminal would show instead of bytes, because the frame characters take three bytes each in
 * UTF-8. The last test covers the separate rule that decides whether colour is wanted.
 */
#include "web/banner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // After the last newline `start` is one past it: "a\nb\n" gives two lines and ends at 4, the
  // size. Text without a final newline would leave `start` short.
  EXPECT_EQ(start, text.size()) << "the banner ends with a newline";
  return lines;
}

// Display columns of a line: escape sequences take none, a UTF-8 character takes one.
std::size_t Columns(const std::string& line) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      // Colour sequences end in 'm'. The index stops on it and the loop's own step moves past it.
      i = line.find('m', i);
      continue;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the corner E2 95 AD
    // adds one column.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++columns;
  }
  return columns;
}

web::BannerInfo Info() {
  web::BannerInfo info;
  info.handlers = 11;
  info.pid = 4242;
  return info;
}

TEST(Banner, ShowsEachRoleInABox) {
  std::string text = web::RenderBanner(Info(), false);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  std::vector<std::string> lines = SplitLines(text);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(lines[1].rfind("\u256d", 0), 0u);
  EXPECT_EQ(lines.back().rfind("\u2570", 0), 0u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(Columns(lines[i]), Columns(lines[1])) << lines[i];
  }
  // The space after a number closes it: "11 " would not match 110.
  for (std::string_view part : std::initializer_list<std::string_view>{
           "Parley", web::kLayerVersion, "http://127.0.0.1:3000", "host 0.0.0.0", "port 3000",
           "Handlers     11 ", "Processes    1 ", "Pre-forking  disabled", "PID          4242 "}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST(Banner, ColourChangesOnlyTheEscapes) {
  web::BannerInfo info = Info();
  // Six digits check that a wide number is neither cut nor padded differently in colour.
  info.handlers = 123456;
  std::string plain = web::RenderBanner(info, false);
  std::string coloured = web::RenderBanner(info, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, plain);
  EXPECT_NE(plain.find("Handlers     123456"), std::string::npos);
}

TEST(Banner, ColourRule) {
  struct Row {
    bool terminal;
    const char* term;
    const char* no_color;
    // An unset TERM still allows colour and "dumb" forbids it. For `no_color`, "1" turns colour
    // off, while "0" and an empty text do not.
    bool colour;
  } rows[] = {
      {true, "xterm-256color", nullptr, true},
      {true, nullptr, nullptr, true},
      {true, "xterm", "0", true},
      {true, "xterm", "", true},
      {true, "dumb", nullptr, false},
      {true, "xterm", "1", false},
      {false, "xterm", nullptr, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(web::BannerWantsColour(row.terminal, row.term, row.no_color), row.colour)
        << row.terminal << " " << (row.term ? row.term : "unset") << " "
        << (row.no_color ? row.no_color : "unset");
  }
}

}  // namespace
