#include "web/request_target.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace {

// The Host header as RawPathOf finds and checks it, run in order on one thread: the host found
// valid last is remembered there, so each row also follows a different one.
TEST(RequestTarget, HostHeaderOfAnyLetterCaseIsFoundAndChecked) {
  using Headers = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Row {
    const char* name;
    Headers headers;
    std::string_view raw_path;
  } rows[] = {
      {"valid", {{"Host", "example.com:3000"}}, "/x"},
      {"same size, not valid", {{"Host", "example.com:30a0"}}, ""},
      {"valid again", {{"Host", "example.com:3000"}}, "/x"},
      {"upper case name", {{"HOST", "exa mple.com:300"}}, ""},
      {"mixed case name", {{"hOsT", "exa mple.com:300"}}, ""},
      {"other names first",
       {{"Hos", "a b"}, {"Hostx", "a b"}, {"Ghost", "a b"}, {"host", "h"}},
       "/x"},
      {"name like host", {{"Hosx", "a b"}}, "/x"},
      {"first host counts", {{"Host", "a b"}, {"Host", "h"}}, ""},
      {"no host", {}, "/x"},
      {"empty host", {{"Host", ""}}, "/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request request;
    request.method = "GET";
    request.target = "/x";
    for (const auto& [name, value] : row.headers) request.headers.push_back({name, value});
    EXPECT_EQ(web::RawPathOf(request), row.raw_path);
  }
}

}  // namespace
