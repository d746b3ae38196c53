// The gzip copy of a page, kept on disk beside it.
//
// The copy of "<dir>/<name>" is "<dir>/<name>" + kGzipCopySuffix. It is written as
// "<copy>.tmp" and then renamed into place, so a reader never sees a half-written copy; its
// modification time is the page's. It outlives the process and is reused as long as the page is
// not 1 second or more newer than it.
//
// Everything here blocks on the file system: call it from a worker thread, never an I/O thread.
// Any number of threads may call OpenGzipCopy at once; copies of one path are made one at a time,
// also across processes (an advisory flock on the page).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace files {

inline constexpr std::string_view kGzipCopySuffix = ".parley.gz";
inline constexpr std::string_view kTempSuffix = ".tmp";
// Pages larger than this are never compressed.
inline constexpr std::uint64_t kMaxCompressedPageBytes = 8 * 1024 * 1024;
// The compressibility test compresses this many leading bytes of the page...
inline constexpr std::size_t kCompressProbeBytes = 4096;
// ...and a copy is made only when they shrink below this share of their length (percent).
inline constexpr int kWorthCompressingPercent = 80;
inline constexpr int kGzipLevel = 6;

struct [[nodiscard]] GzipCopy {
  enum class Outcome {
    kReady,             // `fd` and `stat` describe the copy, opened for reading
    kNotWorthIt,        // the page is too large or compresses poorly: send it as stored
    kPermissionDenied,  // the copy may not be written here: send the page as stored this time
    kFailed,            // any other failure making or opening the copy
  };
  Outcome outcome = Outcome::kFailed;
  base::UniqueFd fd;
  struct stat stat {};
};

// The copy of the page open as `page_fd` (a regular file described by `page_stat`) whose path
// is `page_path`: reused when fresh, else made (or remade) at gzip level 6, unless the
// compressibility test says no. `page_fd` is only read (with pread) and stays open.
GzipCopy OpenGzipCopy(const std::string& page_path, int page_fd, const struct stat& page_stat);

// The compressibility test on a page's first kCompressProbeBytes bytes (`head`): true when they
// compress at gzip level 6 to less than 80 % of their length. Empty input never is.
bool WorthCompressing(std::string_view head);

}  // namespace files
