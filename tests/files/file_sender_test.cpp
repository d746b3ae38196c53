/*
 * Drives files::FileSender against a real page in a temporary directory and checks the whole
 * answer: status, headers, encoding and the bytes behind the file descriptor. The fixture holds
 * the page, the path of its gzip copy, a clock moved by hand and one sender kept across requests,
 * so its cache carries over from one request to the next within a test. A change on disk shows in
 * cached answers only after the clock has moved on and the cache was swept, so the order of write,
 * expire and get matters. Scenarios that need separate processes or a user without root rights
 * fork and report through the child's exit code.
 */
#include "files/file_sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "body/compress_fixtures.hpp"
#include "files/accept_encoding.hpp"
#include "files/gzip_copy.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests set this as the page's modification time and expect kPageDate as its Last-Modified text,
// so the two must change together.
constexpr std::time_t kPageTime = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kPageDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// A page text that compresses well, of `size` bytes.
std::string Compressible(std::size_t size) {
  std::string text;
  // Each line is 26 bytes, so the digit runs 0, 5, 3, 1, 6, 4, 2 and then repeats.
  while (text.size() < size)
    text += "<p>Hello, chat room " + std::to_string(text.size() % 7) + "</p>\n";
  // The loop stops at a whole line: for 3000 it reaches 3016 bytes, and this cuts the last 16.
  text.resize(size);
  return text;
}

// A broken stream records a failure without ending the test, and the empty fallback lets the
// caller's comparison still run.
std::string Gunzip(std::string_view data) {
  std::optional<std::string> text = testing_support::TryGunzip(data);
  EXPECT_TRUE(text) << "not a whole gzip stream";
  return text.value_or("");
}

// A file that cannot be opened reads as an empty string rather than throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because the senders that run on several threads in one test share this clock.
  std::atomic<std::int64_t> ms{0};
  void Advance(std::chrono::milliseconds by) { ms += by.count(); }
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
  }
};

// Keeping an Answer also keeps its response.file, and with it the open descriptor.
struct Answer {
  web::Error error;
  http::Response response;
  std::string body;  // the bytes the answer sends (from its file, else its text)
};

// Runs one request to its end on an io_context of its own, so separate threads can call it at once
// with different senders.
Answer SendWith(files::FileSender& sender, std::string method,
                std::vector<std::pair<std::string, std::string>> headers, bool compress = true) {
  http::Request request;
  request.method = method;
  request.target = "/api/web/";
  request.version = "HTTP/1.1";
  // The request stores views, so the pair is bound by reference: the views then point into the
  // headers parameter, which outlives the coroutine, and not into a copy that ends with each turn.
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  Answer answer;
  asio::io_context io;
  auto done = asio::co_spawn(io, sender.Send(request, answer.response, compress), asio::use_future);
  // Has to come before done.get(): the coroutine only advances inside run(), so waiting on the
  // future first would block for good.
  io.run();
  answer.error = done.get();
  // A HEAD answer carries the file too, so its body is filled here just as for GET.
  if (const auto& file = answer.response.file) {
    answer.body.resize(file->length);
    // pread takes its own offset, so the range 95-99 is read as five bytes at 95 without moving
    // the descriptor's position. A short read fails the check.
    EXPECT_EQ(::pread(file->fd, answer.body.data(), file->length, static_cast<off_t>(file->offset)),
              static_cast<ssize_t>(file->length));
  } else {
    answer.body = answer.response.body;
  }
  return answer;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/parley-page-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    page_ = dir_ / "home.html";
    copy_ = page_.string() + std::string(files::kGzipCopySuffix);
  }
  // A test may leave the directory at mode 0555, in which an ordinary user cannot delete entries,
  // so write permission comes back before the removal.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  void WritePage(const std::string& text, std::time_t mtime = kPageTime) {
    // The temporary stream closes at the end of this statement, so its last write is done before
    // SetTime; a later flush would set the modification time to the present again.
    std::ofstream(page_, std::ios::binary | std::ios::trunc) << text;
    SetTime(page_, mtime);
  }
  static void SetTime(const fs::path& path, std::time_t mtime) {
    // utimensat takes the access time first and the modification time second. Both get zero
    // nanoseconds here; tests that need a fraction of a second call utimensat themselves.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Each call gives a sender with an empty cache, which stands for a later run or another process
  // on the same page.
  std::unique_ptr<files::FileSender> MakeSender() {
    files::FileSenderOptions options;
    options.clock = [this] { return clock_.Now(); };
    // With no sweep in the background, entries leave the cache at moments the test picks.
    options.background_sweep = false;
    return std::make_unique<files::FileSender>(page_.string(), std::move(options));
  }
  files::FileSender& Sender() {
    // Made at first use and then kept. A test that needs an empty cache assigns a new sender to
    // sender_.
    if (!sender_) sender_ = MakeSender();
    return *sender_;
  }
  // Lets the cache entries expire and be swept.
  void Expire() {
    // The step must stay longer than the lifetime of a cache entry, and must come before the
    // sweep, which would otherwise find nothing expired.
    clock_.Advance(11s);
    Sender().Sweep();
  }

  Answer Get(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return SendWith(Sender(), "GET", std::move(headers));
  }
  Answer GetGzip() { return Get({{"Accept-Encoding", "gzip, deflate, br"}}); }

  fs::path dir_, page_, copy_;
  // Declared before sender_, so it is destroyed after it: the sender's clock callback reads this
  // member.
  ManualClock clock_;
  std::unique_ptr<files::FileSender> sender_;
};

// The headers of a page answer, by name and in order.
std::vector<std::string> HeaderNames(const http::Response& response) {
  // Content type and content encoding are separate fields of the response, so they never appear in
  // this list.
  std::vector<std::string> names;
  for (const auto& [name, value] : response.headers) names.push_back(name);
  return names;
}

TEST(AcceptEncoding, OnlyGzipAsAWholeItemAfterStartOrSpace) {
  // The match is case-sensitive and takes no parameters. A space must come before a later item and
  // none may follow it, and "x-gzip, gzip" is refused although its second item would pass alone.
  const std::pair<const char*, bool> rows[] = {
      {"gzip", true},          {"gzip, deflate, br", true},
      {"deflate, gzip", true}, {"deflate,gzip", false},
      {"gzip;q=1.0", false},   {"GZIP", false},
      {"br", false},           {"", false},
      {"x-gzip, gzip", false}, {"gzip ,br", false},
  };
  for (const auto& [value, gzip] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(files::AcceptsGzip(value), gzip);
  }
}

TEST_F(PageTest, PageAsStoredCarriesItsHeaders) {
  const std::string page = Compressible(3000);
  WritePage(page);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // "br" does not admit gzip, so the page goes out as stored and, as the last check shows, no
    // copy is written.
    const Answer answer = SendWith(Sender(), method, {{"Accept-Encoding", "br"}});
    ASSERT_FALSE(answer.error) << answer.error.Text();
    EXPECT_EQ(answer.response.status, 200);
    EXPECT_EQ(answer.response.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(answer.response.content_encoding, "");
    EXPECT_EQ(HeaderNames(answer.response),
              (std::vector<std::string>{"Accept-Ranges", "Last-Modified"}));
    EXPECT_EQ(*answer.response.FindHeader("Accept-Ranges"), "bytes");
    EXPECT_EQ(*answer.response.FindHeader("Last-Modified"), kPageDate);
    EXPECT_EQ(answer.response.BodyLength(), page.size());  // HEAD: the length GET would send
    EXPECT_EQ(answer.body, page);
  }
  EXPECT_FALSE(fs::exists(copy_));
}

TEST_F(PageTest, GzipClientsGetTheCopyMadeBesideThePage) {
  const std::string page = Compressible(20000);
  WritePage(page);
  const Answer answer = GetGzip();
  ASSERT_FALSE(answer.error) << answer.error.Text();
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.response.content_encoding, "gzip");
  EXPECT_EQ(answer.response.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(*answer.response.FindHeader("Last-Modified"), kPageDate);
  EXPECT_LT(answer.body.size(), page.size());
  EXPECT_EQ(Gunzip(answer.body), page);

  struct stat page_stat {
  }, copy_stat{};
  ASSERT_EQ(::stat(page_.c_str(), &page_stat), 0);
  ASSERT_EQ(::stat(copy_.c_str(), &copy_stat), 0);
  // The copy bears the page's modification time down to the nanosecond, not the time it was made;
  // this is what lets a later run match the copy to its page.
  EXPECT_EQ(copy_stat.st_mtim.tv_sec, page_stat.st_mtim.tv_sec);
  EXPECT_EQ(copy_stat.st_mtim.tv_nsec, page_stat.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(copy_), answer.body);
  EXPECT_FALSE(fs::exists(copy_.string() + ".tmp"));

  // A Range asks for the page as stored, whatever the client accepts.
  const Answer ranged = Get({{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-4"}});
  // Both ends of a range are included, so 0-4 is five bytes, counted in the uncompressed page.
  EXPECT_EQ(ranged.response.status, 206);
  EXPECT_EQ(ranged.response.content_encoding, "");
  EXPECT_EQ(ranged.body, page.substr(0, 5));
}

TEST_F(PageTest, CopyIsReusedAndRemadeOnlyAfterThePageChanges) {
  WritePage(Compressible(5000));
  ASSERT_EQ(GetGzip().response.content_encoding, "gzip");
  // Mark the copy, so that an answer shows whether it was reused or made again.
  const std::string marked = testing_support::Gzip("the copy on disk");
  std::ofstream(copy_, std::ios::binary | std::ios::trunc) << marked;
  // Rewriting the copy moved its modification time to the present; this makes it match the page
  // again.
  SetTime(copy_, kPageTime);

  // An expired entry, a later run (a fresh sender), and a page less than a second newer all
  // reuse the copy.
  Expire();
  EXPECT_EQ(Gunzip(GetGzip().body), "the copy on disk");
  // This sender starts with an empty cache, so the marked text can only come from the file on
  // disk.
  EXPECT_EQ(Gunzip(SendWith(*MakeSender(), "GET", {{"Accept-Encoding", "gzip"}}).body),
            "the copy on disk");
  // The page is now 0.9 seconds newer than the copy but still within the same whole second, which
  // does not count as a change.
  const struct timespec almost[2] = {{kPageTime, 900'000'000}, {kPageTime, 900'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, page_.c_str(), almost, 0), 0);
  Expire();
  EXPECT_EQ(Gunzip(GetGzip().body), "the copy on disk");

  // The page changes: answers keep the cached copy until its entry expires, then it is remade.
  const std::string changed = "<h1>changed</h1>" + Compressible(6000);
  // One whole second newer is enough for the copy to be remade.
  WritePage(changed, kPageTime + 1);
  EXPECT_EQ(Gunzip(GetGzip().body), "the copy on disk");
  Expire();
  const Answer fresh = GetGzip();
  EXPECT_EQ(Gunzip(fresh.body), changed);
  EXPECT_EQ(*fresh.response.FindHeader("Last-Modified"), "Tue, 14 Nov 2023 22:13:21 GMT");
  EXPECT_EQ(Gunzip(ReadFile(copy_)), changed);
  struct stat remade {};
  ASSERT_EQ(::stat(copy_.c_str(), &remade), 0);
  EXPECT_EQ(remade.st_mtim.tv_sec, kPageTime + 1);
}

TEST_F(PageTest, LeftoverTempFileIsNeverServed) {
  const std::string page = Compressible(10000);
  WritePage(page);
  std::ofstream(copy_.string() + ".tmp") << "half-written garbage";
  // Several senders (as if several processes) make the copy at once.
  std::vector<std::unique_ptr<files::FileSender>> senders;
  // Each sender has its own cache, so none can take the finished copy from another one's memory.
  for (int i = 0; i < 8; ++i) senders.push_back(MakeSender());
  // Sized before the threads start: each thread writes only its own element, and the vector never
  // reallocates under them.
  std::vector<Answer> answers(senders.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      answers[i] = SendWith(*senders[i], "GET", {{"Accept-Encoding", "gzip"}});
    });
  }
  for (auto& thread : threads) thread.join();
  for (const Answer& answer : answers) {
    ASSERT_EQ(answer.response.content_encoding, "gzip");
    EXPECT_EQ(Gunzip(answer.body), page);
  }
  EXPECT_FALSE(fs::exists(copy_.string() + ".tmp"));
  EXPECT_EQ(Gunzip(ReadFile(copy_)), page);
}

TEST_F(PageTest, ProcessesSharingThePageNeverServeAMixedCopy) {
  const std::string page = Compressible(4 * 1024 * 1024);  // long enough to overlap the writers
  WritePage(page);
  // The pipe works as a starting signal. Children block in read until no write end is open, so
  // each child must first close the one it inherited; the parent's close then releases them all
  // together.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char go;
      (void)::read(start[0], &go, 1);  // returns when the parent closes its end
      // The sender is made after the fork, so the processes share nothing but the files.
      const Answer answer = SendWith(*MakeSender(), "GET", {{"Accept-Encoding", "gzip"}});
      // A stream that does not unpack gives an empty optional, which never equals the page. The
      // child leaves through _exit, so it skips the fixture's TearDown, which would delete the
      // directory the others still use.
      const bool whole = answer.response.content_encoding == "gzip" &&
                         testing_support::TryGunzip(answer.body) == page;
      ::_exit(whole ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process got a broken copy";
  }
  EXPECT_EQ(testing_support::TryGunzip(ReadFile(copy_)), page);
}

TEST_F(PageTest, PagesNotWorthCompressingAreSentAsStored) {
  // The fixed seed gives the same noise on every run, so the row cannot turn compressible by
  // chance.
  std::mt19937 random(7);
  std::string noise(6000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The last row would compress very well, so only its size, one byte over the limit, keeps it
  // from getting a copy.
  const std::pair<const char*, std::string> rows[] = {
      {"empty", ""},
      {"a few bytes", "<p>hi</p>"},
      {"random bytes", noise},
      {"larger than 8 MiB", std::string(files::kMaxCompressedPageBytes + 1, 'a')},
  };
  for (const auto& [name, page] : rows) {
    SCOPED_TRACE(name);
    WritePage(page);
    // The clock stands still here, so the old sender could still answer with the previous row's
    // page from its cache.
    sender_ = MakeSender();
    const Answer answer = GetGzip();
    ASSERT_FALSE(answer.error) << answer.error.Text();
    EXPECT_EQ(answer.response.status, 200);
    EXPECT_EQ(answer.response.content_encoding, "");
    EXPECT_EQ(answer.response.BodyLength(), page.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of page.
    EXPECT_TRUE(answer.body == page);
    EXPECT_FALSE(fs::exists(copy_));
  }
}

TEST_F(PageTest, ByteRangesOfAHundredBytePage) {
  std::string page;
  // Positions 0 to 89 hold distinct printable bytes, and 90 to 99 repeat the first ten, so
  // Content-Range is what tells those two slices apart.
  for (int i = 0; i < 100; ++i) page += static_cast<char>('!' + i % 90);
  WritePage(page);
  struct Row {
    const char* range;
    int status;
    const char* content_range;  // null for 416
    std::size_t first, length;
  };
  // An end past the page is cut to 99, and "-5" counts from the end: 100 - 5 = 95. A suffix longer
  // than the page means all of it. A start at 100, a list, a sign, a space or a number beyond 64
  // bits gives 416.
  const Row rows[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"bytes=90-200", 206, "bytes 90-99/100", 90, 10},
      {"bytes=42-", 206, "bytes 42-99/100", 42, 58},
      {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
      {"bytes=-100", 206, "bytes 0-99/100", 0, 100},
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"bytes=100-", 416, nullptr, 0, 0},
      {"bytes=0-1,5-6", 416, nullptr, 0, 0},
      {"bytes=9-3", 416, nullptr, 0, 0},
      {"bytes=-0", 416, nullptr, 0, 0},
      {"bytes=-", 416, nullptr, 0, 0},
      {"bytes= 0-9", 416, nullptr, 0, 0},
      {"bytes=0-9 ", 416, nullptr, 0, 0},
      {"bytes=+1-9", 416, nullptr, 0, 0},
      {"Bytes=0-9", 416, nullptr, 0, 0},
      {"items=0-9", 416, nullptr, 0, 0},
      {"bytes=99999999999999999999-", 416, nullptr, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    for (const char* method : {"GET", "HEAD"}) {
      const Answer answer = SendWith(Sender(), method, {{"Range", row.range}});
      ASSERT_FALSE(answer.error);
      EXPECT_EQ(answer.response.status, row.status);
      if (row.content_range) {
        EXPECT_EQ(HeaderNames(answer.response),
                  (std::vector<std::string>{"Accept-Ranges", "Content-Range", "Last-Modified"}));
        EXPECT_EQ(*answer.response.FindHeader("Content-Range"), row.content_range);
        EXPECT_EQ(answer.response.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(answer.body, page.substr(row.first, row.length));
      } else {
        // A refused range carries neither the page's headers nor its file, so the text below comes
        // from the response body.
        EXPECT_TRUE(answer.response.headers.empty());
        EXPECT_EQ(answer.response.content_type, "text/plain; charset=utf-8");
        EXPECT_FALSE(answer.response.file);
        EXPECT_EQ(answer.body, "Range Not Satisfiable");
      }
    }
  }
  // An empty Range header is no range.
  EXPECT_EQ(Get({{"Range", ""}}).response.status, 200);
}

TEST_F(PageTest, IfModifiedSinceTakesOnlyTheFixdateForm) {
  const std::string page = Compressible(500);
  WritePage(page);
  // Last-Modified has whole seconds only. The page is 0.7 seconds past kPageDate, yet a client
  // that sends that date back must get 304, so the fraction has to be left out of the comparison.
  const struct timespec later_in_second[2] = {{kPageTime, 700'000'000}, {kPageTime, 700'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, page_.c_str(), later_in_second, 0), 0);
  struct Row {
    const char* since;
    bool not_modified;
  };
  // The RFC 850 and asctime rows name the same second as kPageDate, yet they are treated like no
  // condition and the page is sent in full.
  const Row rows[] = {
      {kPageDate, true},                           // equal to Last-Modified
      {"Tue, 14 Nov 2023 22:13:19 GMT", false},    // one second earlier
      {"Wed, 15 Nov 2023 00:00:00 GMT", true},     // later
      {"Tuesday, 14-Nov-23 22:13:20 GMT", false},  // RFC 850 form
      {"Tue Nov 14 22:13:20 2023", false},         // asctime form
      {"yesterday", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.since);
    for (const char* encoding : {"identity", "gzip"}) {
      const Answer answer = SendWith(
          Sender(), "GET", {{"If-Modified-Since", row.since}, {"Accept-Encoding", encoding}});
      ASSERT_FALSE(answer.error);
      if (row.not_modified) {
        EXPECT_EQ(answer.response.status, 304);
        EXPECT_TRUE(answer.response.headers.empty());
        EXPECT_FALSE(answer.response.content_type);
        EXPECT_EQ(answer.response.content_encoding, "");
        EXPECT_EQ(answer.response.BodyLength(), 0u);
      } else {
        EXPECT_EQ(answer.response.status, 200);
        EXPECT_FALSE(answer.body.empty());
      }
    }
  }
}

TEST_F(PageTest, MissingPageIsNotFoundAndUnreadableIsAServerError) {
  const Answer missing = Get();
  EXPECT_EQ(missing.error,
            web::Error::Status(404, "sendfile: file " + page_.string() + " not found"));
  // The error names the page and not the copy, even when the client asked for gzip.
  EXPECT_EQ(GetGzip().error, missing.error);

  // The clock has not moved since the 404, so a missing page is not remembered: the next request
  // looks at the disk again.
  fs::create_directory(page_);  // opens, but reads fail
  for (const Answer& answer : {Get(), GetGzip()}) {
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(answer.response.status, 500);
    EXPECT_EQ(answer.response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Internal Server Error");
  }

  // A failure with the copy other than a denied permission: its name is taken by a directory,
  // which neither opens as a copy nor can be replaced by one.
  fs::remove(page_);
  WritePage(Compressible(5000));
  fs::create_directory(copy_);
  // The entry inside keeps the directory from being removed as an empty one.
  fs::create_directory(copy_ / "x");
  sender_ = MakeSender();
  // The gzip request ends in the same 404 error as a missing page, while a plain request for the
  // page still succeeds.
  EXPECT_EQ(GetGzip().error, missing.error);
  EXPECT_EQ(Get().response.status, 200);
}

TEST_F(PageTest, DroppedEntryStaysOpenWhileAnAnswerSendsIt) {
  WritePage(Compressible(1000));
  Answer held = Get();
  ASSERT_TRUE(held.response.file);
  const int fd = held.response.file->fd;
  Expire();
  char byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, 0), 1);  // still open: the answer holds it
  EXPECT_EQ(Get().response.status, 200);   // a new entry opens the page again
  // A new descriptor gets the lowest free number, so a different number shows that the old one was
  // still taken.
  EXPECT_NE(Get().response.file->fd, fd);
  held.response.file.reset();  // the answer is written
  // Nothing opens a file between the reset and this check; otherwise the number could be in use
  // again and the call would succeed.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Gzip answers from a directory that may not be written: as stored, and a later miss tries again.
// Runs as a user that owns the directory but is not root (root ignores the mode bits).
std::string UnwritableDirectoryScenario(const fs::path& dir, const std::string& page) {
  // This may run in a forked child, where a gtest failure would not reach the parent, so the first
  // failure is returned as text and an empty string means success.
  ManualClock clock;
  files::FileSenderOptions options;
  options.clock = [&clock] { return clock.Now(); };
  options.background_sweep = false;
  files::FileSender sender((dir / "home.html").string(), std::move(options));
  const fs::path copy = (dir / "home.html").string() + std::string(files::kGzipCopySuffix);
  Answer first = SendWith(sender, "GET", {{"Accept-Encoding", "gzip"}});
  if (first.error || first.response.status != 200) return "first answer failed";
  if (first.response.content_encoding != "" || first.body != page)
    return "first answer not as stored";
  if (::access(copy.c_str(), F_OK) == 0) return "a copy was written";
  if (::chmod(dir.c_str(), 0755) != 0) return "chmod failed";
  // The copy is tried again only on a cache miss, so the entry for the uncompressed answer has to
  // go first.
  clock.Advance(11s);
  sender.Sweep();
  Answer second = SendWith(sender, "GET", {{"Accept-Encoding", "gzip"}});
  if (second.response.content_encoding != "gzip") return "second answer not compressed";
  if (::access(copy.c_str(), F_OK) != 0) return "no copy after the retry";
  return "";
}

TEST_F(PageTest, UnwritableDirectoryServesGzipClientsUncompressed) {
  const std::string page = Compressible(5000);
  WritePage(page);
  // The child below runs as another user than the page's owner, so the page must be readable by
  // everyone whatever the umask was.
  ASSERT_EQ(::chmod(page_.c_str(), 0644), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const std::string failure = UnwritableDirectoryScenario(dir_, page);
    EXPECT_EQ(failure, "");
    return;
  }
  constexpr uid_t kNobody = 65534;
  // The scenario calls chmod on the directory, which only its owner or root may do, so the
  // unprivileged user has to own it.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  // Giving up root cannot be undone, so it happens in a child and the remaining tests keep their
  // rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it. Exit code 77 tells
    // the parent that the drop failed, which skips the test instead of failing it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);
    const std::string failure = UnwritableDirectoryScenario(dir_, page);
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed as an unprivileged user";
}

}  // namespace
