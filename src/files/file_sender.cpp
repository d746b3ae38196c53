/*
 * Answers a request from one of two cached representations of a single file, stored or gzip. Send
 * picks the slot from the request headers and looks in the views first; on a miss it suspends
 * while a pool thread opens the file, then enters the result in the cache. With an entry in hand
 * it settles If-Modified-Since, then the range, and only then fills in headers and body. The
 * response shares ownership of the entry, so a sweep cannot close a file that is still being sent.
 * Impl owns the cache, the pool and the sweeping thread, and its member order governs shutdown.
 */
#include "files/file_sender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/unique_fd.hpp"
#include "files/accept_encoding.hpp"
#include "files/byte_range.hpp"
#include "files/cache_views.hpp"
#include "files/file_cache.hpp"
#include "files/gzip_copy.hpp"
#include "http/http_date.hpp"
#include "http/media_types.hpp"
#include "work/worker_pool.hpp"

namespace files {

namespace {

// Cache misses are rare (one per representation every 10 s or so); two threads keep one slow
// disk from holding up the other representation.
constexpr std::size_t kWorkerThreads = 2;

// The suffix match is case-sensitive: "/a/page.html" gives text/html, "/a/PAGE.HTML" falls through
// to application/octet-stream. The views point at static text, so an entry can keep one without
// copying.
std::string_view ContentTypeFor(std::string_view path) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", http::kTextPlainUtf8},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
  };
  for (const Row& row : kTypes) {
    if (path.ends_with(row.extension)) return row.type;
  }
  return "application/octet-stream";
}

// `file` is set only with kOk; callers must check the outcome before using it.
struct Opened {
  enum class Outcome { kOk, kNotFound, kUnreadable };
  Outcome outcome = Outcome::kNotFound;
  std::shared_ptr<const CachedFile> file;
};

// The whole of a file of `size` bytes, read from its start; empty when it is larger than
// kKeepInMemoryBytes or reads short (it is being changed). Blocks on the file system.
std::string ReadWhole(int fd, std::uint64_t size) {
  std::string bytes;
  if (size == 0 || size > kKeepInMemoryBytes) return bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so each turn continues at `got`. A return of 0 before
  // `size` bytes means the file shrank; the partial bytes are then discarded, because a non-empty
  // `bytes` must hold the entire file.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Opened Entry(base::UniqueFd fd, const struct stat& st, std::string_view type, bool compressed,
             std::chrono::steady_clock::time_point opened_at) {
  auto file = std::make_shared<CachedFile>();
  file->size = static_cast<std::uint64_t>(st.st_size);
  // The read has to come before the descriptor is moved into the entry on the next line.
  file->bytes = ReadWhole(fd.Get(), file->size);
  file->fd = std::move(fd);
  file->mtime = st.st_mtim.tv_sec;
  file->last_modified = http::FormatHttpDate(st.st_mtim.tv_sec);
  file->content_type = type;
  file->compressed = compressed;
  file->opened_at = opened_at;
  return {Opened::Outcome::kOk, std::move(file)};
}

// Opens one representation of the file at `path`. Blocks on the file system.
Opened OpenRepresentation(const std::string& path, bool gzip, const FileCache& cache) {
  // O_NONBLOCK: opening a FIFO put in the page's place must not hang the worker.
  base::UniqueFd page(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!page.Valid()) return {Opened::Outcome::kNotFound, nullptr};
  // Taken before the metadata is read and before any gzip work, so an entry's age includes the
  // time spent making the copy.
  const auto opened_at = cache.Now();
  struct stat st {};
  if (::fstat(page.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {Opened::Outcome::kUnreadable, nullptr};
  }
  // Prove the file reads before promising it: once the head is out, a failing sendfile can only
  // cut the connection.
  char probe = 0;
  // An empty file is exempt, since pread returns 0 for it without any error.
  if (st.st_size > 0 && ::pread(page.Get(), &probe, 1, 0) != 1) {
    return {Opened::Outcome::kUnreadable, nullptr};
  }
  // The type comes from the page's own path, so the gzip copy of an .html page is still text/html.
  const std::string_view type = ContentTypeFor(path);
  if (!gzip) return Entry(std::move(page), st, type, false, opened_at);

  GzipCopy copy = OpenGzipCopy(path, page.Get(), st);
  // Without a usable copy the stored page is returned with `compressed` false. Send still enters
  // it in the gzip slot, so that slot can hold an uncompressed file, and later gzip requests reuse
  // it instead of repeating the test until it is swept.
  switch (copy.outcome) {
    case GzipCopy::Outcome::kReady:
      return Entry(std::move(copy.fd), copy.stat, type, true, opened_at);
    case GzipCopy::Outcome::kNotWorthIt:
    case GzipCopy::Outcome::kPermissionDenied:
      return Entry(std::move(page), st, type, false, opened_at);
    case GzipCopy::Outcome::kFailed:
      break;
  }
  return {Opened::Outcome::kNotFound, nullptr};
}

// Only the IMF-fixdate form counts ("Sun, 06 Nov 1994 08:49:37 GMT"); the obsolete forms are
// longer (RFC 850) or have no comma (asctime).
std::optional<std::time_t> ParseImfFixdate(std::string_view text) {
  // The length is tested first, which keeps text[3] in bounds.
  if (text.size() != http::kHttpDateLength || text[3] != ',') return std::nullopt;
  return http::ParseHttpDate(text);
}

void AppendDecimal(std::string& out, std::uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

struct FileSender::Impl {
  explicit Impl(std::string p, FileSenderOptions options)
      : path(std::move(p)),
        cache(options.clock ? std::move(options.clock)
                            : FileCache::Clock([] { return std::chrono::steady_clock::now(); })),
        pool(kWorkerThreads) {
    // Started in the constructor body, once every member the loop uses has been built.
    if (options.background_sweep) sweeper = std::thread([this] { SweepLoop(); });
  }

  ~Impl() {
    {
      // The flag is set under the mutex so that the change cannot fall between the sweeper's check
      // of it and its going to sleep, which would lose the wake-up and delay the join by up to a
      // full interval.
      std::lock_guard lock(sweep_mu);
      stopping = true;
    }
    sweep_wake.notify_all();
    if (sweeper.joinable()) sweeper.join();
  }

  void SweepLoop() {
    std::unique_lock lock(sweep_mu);
    // wait_for returns false on a timeout, which means sweep, and true once `stopping` is set,
    // which ends the loop. An entry opened just after a sweep is under 10 s old at the second one
    // following and goes at the third, about 15 s after opening.
    while (!sweep_wake.wait_for(lock, kCacheSweepInterval, [this] { return stopping; })) {
      cache.Sweep();
    }
  }

  const std::string path;
  FileCache cache;
  CacheViews views{cache};  // what the I/O threads look in
  work::WorkerPool pool;    // after `cache`: its work refers to the cache, and it waits for it
  std::mutex sweep_mu;
  std::condition_variable sweep_wake;
  bool stopping = false;  // guarded by sweep_mu
  std::thread sweeper;
};

FileSender::FileSender(std::string path, FileSenderOptions options)
    : impl_(std::make_unique<Impl>(std::move(path), std::move(options))) {}

FileSender::~FileSender() = default;

void FileSender::Sweep() { impl_->cache.Sweep(); }

asio::awaitable<web::Error> FileSender::Send(const http::Request& request, http::Response& response,
                                             bool compress) {
  const std::optional<std::string_view> range = request.Header("Range");
  // An empty Range header counts as none. A real one rules out gzip, because its offsets refer to
  // the file as stored.
  const bool ranged = range && !range->empty();
  const bool gzip =
      compress && !ranged && AcceptsGzip(request.Header("Accept-Encoding").value_or(""));
  const FileCache::Slot slot = gzip ? FileCache::Slot::kGzip : FileCache::Slot::kStored;

  std::shared_ptr<const CachedFile> file = impl_->views.Find(slot);
  if (!file) {
    Impl& impl = *impl_;
    // The blocking work runs on the pool while this coroutine is suspended. The lambda holds a
    // reference to Impl, one reason the sender must outlive the call.
    Opened opened = co_await impl.pool.Run([&impl, gzip]() -> Opened {
      try {
        return OpenRepresentation(impl.path, gzip, impl.cache);
      } catch (const std::exception&) {  // out of memory: answer 500 rather than throw
        return {Opened::Outcome::kUnreadable, nullptr};
      }
    });
    if (opened.outcome == Opened::Outcome::kNotFound) {
      co_return web::Error::Status(404, "sendfile: file " + impl.path + " not found");
    }
    if (opened.outcome == Opened::Outcome::kUnreadable) {
      response.status = 500;
      response.content_type = http::kTextPlainUtf8;
      response.body = "Internal Server Error";
      co_return web::Error{};
    }
    // Insert may return another request's entry, so `file` is taken from its result. Failures are
    // not entered, and the next request tries the disk again.
    file = impl.cache.Insert(slot, std::move(opened.file));
  }

  // Checked before the range, so a request carrying both headers gets 304 if the file is
  // unchanged. Both times are in whole seconds, and an unparsable date is ignored.
  if (const auto since = request.Header("If-Modified-Since")) {
    const std::optional<std::time_t> date = ParseImfFixdate(*since);
    if (date && *date >= file->mtime) {
      response.status = 304;
      co_return web::Error{};
    }
  }

  std::uint64_t offset = 0;
  std::uint64_t length = file->size;
  std::string content_range;
  if (ranged) {
    const std::optional<ByteRange> bytes = ParseByteRange(*range, file->size);
    if (!bytes) {
      response.status = 416;
      response.content_type = http::kTextPlainUtf8;
      response.body = "Range Not Satisfiable";
      co_return web::Error{};
    }
    offset = bytes->first;
    length = bytes->Length();
    // With first 0, last 99 and a size of 1000 this builds "bytes 0-99/1000".
    content_range = "bytes ";
    AppendDecimal(content_range, bytes->first);
    content_range += '-';
    AppendDecimal(content_range, bytes->last);
    content_range += '/';
    AppendDecimal(content_range, file->size);
  }

  response.AddHeader("Accept-Ranges", "bytes");
  if (ranged) {
    response.status = 206;
    response.AddHeader("Content-Range", std::move(content_range));
  }
  response.AddHeader("Last-Modified", file->last_modified);
  response.content_type = file->content_type;
  if (file->compressed) response.content_encoding = "gzip";
  // An empty file gets no FileBody at all. Otherwise the body carries the entry itself, which
  // keeps both the descriptor and `bytes` alive while it is sent. A null `bytes` leaves the
  // descriptor as the source; when not null it already points at `offset`, as with a range
  // starting at 100.
  if (length > 0) {
    const char* bytes = file->bytes.empty() ? nullptr : file->bytes.data() + offset;
    response.file = http::FileBody{file->fd.Get(), offset, length, file, bytes};
  }
  co_return web::Error{};
}

}  // namespace files
