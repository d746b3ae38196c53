// Sending one file from disk as an HTTP answer: the chat page's sender.
//
// The file is opened at request time (a missing file is no error until it is asked for) and
// kept open in a FileCache for kCacheEntryLifetime, so a burst of requests opens it once; a
// sweep every kCacheSweepInterval drops older entries, so a change on disk shows within about
// 15 seconds. With compression allowed, clients whose Accept-Encoding names gzip get a gzip copy
// kept on disk beside the file (files/gzip_copy.hpp). GET and HEAD answers carry Accept-Ranges,
// Last-Modified, Content-Type and, for the copy, Content-Encoding; a single byte range of the
// file as stored gives 206; If-Modified-Since (IMF-fixdate only) gives 304. No ETag,
// Cache-Control or Vary is sent, and nothing is printed.
//
// Cache misses (stat, open, reading, making the copy) run on the sender's own worker threads; a
// hit does no system call: the body goes out through http::FileBody while the answer holds the
// entry open, from the bytes read at opening for a file of up to kKeepInMemoryBytes (one write
// with the head), else with sendfile.
//
// Thread safety: any number of connection tasks on any I/O threads may call Send at once. The
// sender must outlive every Send in flight; an answer's file stays open on its own, even past the
// sender's end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/http_message.hpp"
#include "web/error.hpp"

namespace files {

namespace asio = boost::asio;

struct FileSenderOptions {
  // The clock for cache entry ages; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Runs the sweep every kCacheSweepInterval on a thread of its own. Tests that move the clock
  // by hand turn it off and call Sweep().
  bool background_sweep = true;
};

class FileSender {
 public:
  // `path`: the file to send (an absolute path).
  explicit FileSender(std::string path, FileSenderOptions options = {});
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Answers a GET or HEAD `request` with the file into `response` (which the server writes
  // without a body for HEAD). `compress`: a gzip client may get the gzip copy. Answers an error
  // only when the file cannot be opened, or its gzip copy cannot be made or opened for another
  // reason than a denied permission: status 404 "sendfile: file <path> not found". A file that
  // opens but cannot be read is answered 500 "Internal Server Error"; an unsatisfiable Range 416
  // "Range Not Satisfiable".
  asio::awaitable<web::Error> Send(const http::Request& request, http::Response& response,
                                   bool compress);

  // Drops the cache entries opened more than kCacheEntryLifetime ago.
  void Sweep();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace files
