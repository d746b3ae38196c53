#include "base/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads everything from `fd` until `expected_bytes` arrived or the writer side closed.
std::string ReadAll(int fd, std::size_t expected_bytes) {
  std::string out;
  char buf[65536];
  while (out.size() < expected_bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The console's output, read from a pipe on a thread of its own until `expected_bytes` arrived,
// from construction to Finish(), which flushes, gives standard output back and returns it.
class CapturedConsole {
 public:
  explicit CapturedConsole(std::size_t expected_bytes) {
    piped_ = ::pipe(fds_) == 0;
    if (!piped_) return;
    console::SetOutputFd(fds_[1]);
    reader_ = std::thread([this, expected_bytes] { output_ = ReadAll(fds_[0], expected_bytes); });
  }
  ~CapturedConsole() {
    if (reader_.joinable()) Finish();
  }
  bool Piped() const { return piped_; }

  std::string Finish() {
    console::Flush();
    console::SetOutputFd(STDOUT_FILENO);
    ::close(fds_[1]);  // the reader sees the end, also when fewer bytes came than expected
    reader_.join();
    ::close(fds_[0]);
    return output_;
  }

 private:
  int fds_[2] = {-1, -1};
  bool piped_ = false;
  std::thread reader_;
  std::string output_;
};

TEST(Console, LinesFromManyThreadsStayWholeAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::string payload(100, 'x');
  std::size_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected += std::to_string(t).size() + 1 + std::to_string(i).size() + 1 + payload.size() + 1;
    }
  }
  CapturedConsole capture(expected);
  ASSERT_TRUE(capture.Piped());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        console::Line({std::to_string(t), std::to_string(i), payload});
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string output = capture.Finish();

  std::istringstream lines(output);
  std::string line;
  std::map<int, int> next_index;
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream parts(line);
    int thread = -1, index = -1;
    std::string rest;
    parts >> thread >> index >> rest;
    ASSERT_EQ(rest, payload) << "torn line: " << line;
    ASSERT_EQ(index, next_index[thread]) << "out of order for thread " << thread;
    next_index[thread] = index + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Lines "0", "1", ... written in an order that a lock fixes across threads come out in that
// order, over many batches, though each thread keeps a buffer of its own: the writer puts the
// threads' records together by their stamps. With `take_turns`, line k is written by thread
// k % threads, as by one task that resumes on another thread after every line.
TEST(Console, LinesOfSeveralThreadsComeOutInTheOrderWritten) {
  struct Row {
    const char* name;
    int threads;
    int lines;
    bool take_turns;
  } rows[] = {
      {"one task moving between two threads", 2, 2000, true},
      {"four threads taking a shared lock", 4, 20000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected;
    for (int i = 0; i < row.lines; ++i) expected += std::to_string(i) + "\n";
    CapturedConsole capture(expected.size());
    ASSERT_TRUE(capture.Piped());
    std::mutex mu;
    std::condition_variable turn_changed;
    int next = 0;  // guarded by mu
    auto run = [&](int self) {
      for (;;) {
        std::unique_lock lock(mu);
        if (row.take_turns) {
          turn_changed.wait(lock, [&] { return next >= row.lines || next % row.threads == self; });
        }
        if (next >= row.lines) return;
        console::Line(std::to_string(next));
        ++next;
        if (row.take_turns) turn_changed.notify_all();
      }
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < row.threads; ++t) writers.emplace_back(run, t);
    for (auto& w : writers) w.join();
    EXPECT_EQ(capture.Finish(), expected);
  }
}

// Threads that write and end (their buffers go away) lose nothing.
TEST(Console, LinesOfThreadsThatEndedAreAllWritten) {
  constexpr int kThreads = 200;
  CapturedConsole capture(2 * kThreads);
  ASSERT_TRUE(capture.Piped());
  for (int t = 0; t < kThreads; ++t) {
    std::thread([] { console::Line("x"); }).join();
    if (t % 50 == 0) usleep(2000);  // let the writer take some of them while others still come
  }
  const std::string output = capture.Finish();
  std::string expected;
  for (int t = 0; t < kThreads; ++t) expected += "x\n";
  EXPECT_EQ(output, expected);
}

TEST(Console, WriteWithoutNewlineJoinsTheNextLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  console::SetOutputFd(fds[1]);
  console::Write(".");
  console::Line("2");
  console::Line({"Write error: ", "broken pipe"});
  console::Flush();
  console::SetOutputFd(STDOUT_FILENO);
  EXPECT_EQ(ReadAll(fds[0], 28), ".2\nWrite error:  broken pipe\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
