#include "files/gzip_copy.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/write_all.hpp"

namespace files {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr int kGzipWindowBits = 15 + 16;  // zlib: deflate with a gzip header and trailer
constexpr int kMemLevel = 8;

// One maker per copy path: the lock of each path ever used (a handful; never freed).
std::mutex& MakerLock(const std::string& copy_path) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[copy_path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Another process serving the same page (a second instance, a test run beside the service) has
// locks of its own, and the ".tmp" name is fixed: an advisory lock on the page itself keeps two
// processes from writing the same temporary file. Without lock support this is a no-op.
class PageLock {
 public:
  explicit PageLock(int page_fd) : fd_(page_fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~PageLock() { ::flock(fd_, LOCK_UN); }
  PageLock(const PageLock&) = delete;
  PageLock& operator=(const PageLock&) = delete;

 private:
  int fd_;
};

bool IsPermissionError(int err) { return err == EACCES || err == EPERM || err == EROFS; }

GzipCopy Fail(GzipCopy::Outcome outcome) {
  GzipCopy result;
  result.outcome = outcome;
  return result;
}

// The page is 1 second or more newer than its copy.
bool IsStale(const struct stat& page, const struct stat& copy) {
  const long long page_ns = page.st_mtim.tv_sec * 1'000'000'000LL + page.st_mtim.tv_nsec;
  const long long copy_ns = copy.st_mtim.tv_sec * 1'000'000'000LL + copy.st_mtim.tv_nsec;
  return page_ns - copy_ns >= 1'000'000'000LL;
}

GzipCopy OpenExisting(const std::string& copy_path) {
  GzipCopy result;
  result.fd = base::UniqueFd(::open(copy_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!result.fd.Valid() || ::fstat(result.fd.Get(), &result.stat) != 0 ||
      !S_ISREG(result.stat.st_mode)) {
    return Fail(GzipCopy::Outcome::kFailed);
  }
  result.outcome = GzipCopy::Outcome::kReady;
  return result;
}

ssize_t PreadSome(int fd, unsigned char* buffer, std::size_t size, off_t offset) {
  while (true) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Compresses the whole page into `out_fd`. False on any read, write or zlib failure.
bool CompressInto(int page_fd, int out_fd) {
  z_stream z{};
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  std::vector<unsigned char> in(kChunkBytes);
  std::vector<unsigned char> out(kChunkBytes);
  off_t offset = 0;
  bool ok = true;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    const ssize_t n = PreadSome(page_fd, in.data(), in.size(), offset);
    if (n < 0) {
      ok = false;
      break;
    }
    offset += n;
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const std::string_view produced(reinterpret_cast<const char*>(out.data()),
                                      out.size() - z.avail_out);
      if (!base::WriteAll(out_fd, produced)) {
        ok = false;
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return ok;
}

// Writes "<copy>.tmp", gives it the page's modification time and renames it to `copy_path`.
GzipCopy::Outcome MakeCopy(int page_fd, const struct stat& page_stat,
                           const std::string& copy_path) {
  const std::string temp_path = copy_path + std::string(kTempSuffix);
  base::UniqueFd out(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) {
    return IsPermissionError(errno) ? GzipCopy::Outcome::kPermissionDenied
                                    : GzipCopy::Outcome::kFailed;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, page_stat.st_mtim};
  // The data reaches the disk before the name does, so a crash never leaves a copy that looks
  // fresh but holds nothing.
  const bool written = CompressInto(page_fd, out.Get()) && ::futimens(out.Get(), times) == 0 &&
                       ::fdatasync(out.Get()) == 0;
  const bool closed = ::close(out.Release()) == 0;
  if (!written || !closed) {
    ::unlink(temp_path.c_str());
    return GzipCopy::Outcome::kFailed;
  }
  if (::rename(temp_path.c_str(), copy_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return IsPermissionError(err) ? GzipCopy::Outcome::kPermissionDenied
                                  : GzipCopy::Outcome::kFailed;
  }
  return GzipCopy::Outcome::kReady;
}

}  // namespace

bool WorthCompressing(std::string_view head) {
  if (head.empty()) return false;
  z_stream z{};
  if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  std::vector<unsigned char> out(deflateBound(&z, head.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  z.avail_in = static_cast<uInt>(head.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::uint64_t compressed = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  return compressed * 100 < head.size() * static_cast<std::uint64_t>(kWorthCompressingPercent);
}

GzipCopy OpenGzipCopy(const std::string& page_path, int page_fd, const struct stat& page_stat) {
  const std::string copy_path = page_path + std::string(kGzipCopySuffix);
  std::lock_guard maker(MakerLock(copy_path));
  const PageLock other_processes(page_fd);

  struct stat copy_stat {};
  if (::stat(copy_path.c_str(), &copy_stat) == 0) {
    if (!IsStale(page_stat, copy_stat)) return OpenExisting(copy_path);
    if (::unlink(copy_path.c_str()) != 0 && errno != ENOENT) {
      return Fail(IsPermissionError(errno) ? GzipCopy::Outcome::kPermissionDenied
                                           : GzipCopy::Outcome::kFailed);
    }
  } else if (errno != ENOENT) {
    return Fail(IsPermissionError(errno) ? GzipCopy::Outcome::kPermissionDenied
                                         : GzipCopy::Outcome::kFailed);
  }

  if (static_cast<std::uint64_t>(page_stat.st_size) > kMaxCompressedPageBytes) {
    return Fail(GzipCopy::Outcome::kNotWorthIt);
  }
  unsigned char head[kCompressProbeBytes];
  const ssize_t head_len = PreadSome(page_fd, head, sizeof head, 0);
  if (head_len < 0) return Fail(GzipCopy::Outcome::kFailed);
  if (!WorthCompressing(
          {reinterpret_cast<const char*>(head), static_cast<std::size_t>(head_len)})) {
    return Fail(GzipCopy::Outcome::kNotWorthIt);
  }

  const GzipCopy::Outcome made = MakeCopy(page_fd, page_stat, copy_path);
  if (made != GzipCopy::Outcome::kReady) return Fail(made);
  return OpenExisting(copy_path);
}

}  // namespace files
