#include "server/response_sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/answer_batch.hpp"
#include "support/raw_client.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing_support::RawClient;

// The sender on the accepted end of a loopback connection, and the client at the other end.
class ResponseSenderTest : public ::testing::Test {
 protected:
  ResponseSenderTest()
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        client_(acceptor_.local_endpoint().port(), std::chrono::milliseconds(2000)),
        socket_(acceptor_.accept()),
        sender_(socket_, clock_) {
    socket_.non_blocking(true);
    request_.method = "GET";
    request_.version = "HTTP/1.1";
  }

  // Runs one step of the sender to its end.
  template <typename Step>
  bool Run(Step step) {
    bool ok = false;
    asio::co_spawn(io_, step(), [&](std::exception_ptr e, bool result) { ok = !e && result; });
    io_.run();
    io_.restart();
    return ok;
  }

  bool Send(http::Response& response, AfterAnswer after, bool next_waiting) {
    return Run([&] { return sender_.Send(request_, response, after, next_waiting); });
  }

  // True when nothing has reached the client yet.
  bool NothingSent() {
    char byte;
    return ::recv(client_.Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  RawClient client_;
  tcp::socket socket_;
  http::DateClock clock_;
  ResponseSender sender_;
  http::Request request_;
};

http::Response TextAnswer(std::string body) {
  http::Response response;
  response.body = std::move(body);
  return response;
}

TEST_F(ResponseSenderTest, AnswersAreHeldOnlyWhileTheNextRequestIsReadAndKeepTheirOrder) {
  http::Response first = TextAnswer("first");
  ASSERT_TRUE(Send(first, AfterAnswer::kKeepOpen, /*next_waiting=*/true));
  EXPECT_TRUE(sender_.Holding());
  EXPECT_TRUE(NothingSent());

  // A file answer is never held: the held ones go out before it.
  char name[] = "/tmp/parley_sender_test_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  http::Response file;
  file.file =
      http::FileBody{fd, 2, 5, std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); })};
  ASSERT_TRUE(Send(file, AfterAnswer::kKeepOpen, /*next_waiting=*/true));
  EXPECT_FALSE(sender_.Holding());
  EXPECT_FALSE(file.file.has_value());  // let go of once sent

  // Held again, then flushed on request.
  http::Response third = TextAnswer("third");
  ASSERT_TRUE(Send(third, AfterAnswer::kKeepOpen, /*next_waiting=*/true));
  EXPECT_TRUE(sender_.Holding());
  ASSERT_TRUE(Run([&] { return sender_.FlushHeld(); }));
  EXPECT_FALSE(sender_.Holding());

  // Not held when the connection closes after it, however many requests wait.
  http::Response last = TextAnswer("last");
  ASSERT_TRUE(Send(last, AfterAnswer::kClose, /*next_waiting=*/true));
  EXPECT_FALSE(sender_.Holding());

  for (const char* body : {"first", "23456", "third", "last"}) {
    auto r = client_.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(ResponseSenderTest, HeldAnswersStayWithinTheirBound) {
  // Answers that together would pass the bound go out with the held ones in one write.
  http::Response response = TextAnswer(std::string(ResponseSender::kMaxHeldBytes / 3, 'x'));
  int held = 0;
  while (true) {
    ASSERT_TRUE(Send(response, AfterAnswer::kKeepOpen, /*next_waiting=*/true));
    if (!sender_.Holding()) break;
    ++held;
    ASSERT_LT(held, 10);
  }
  EXPECT_EQ(held, 2);
  for (int i = 0; i < 3; ++i) {
    auto r = client_.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), ResponseSender::kMaxHeldBytes / 3);
  }
}

// Answers sent with the thread's batch to a client that reads slowly, on small socket buffers:
// the batch finds the socket full or takes part of an answer, and the rest must follow before
// the next answer, every byte in order.
TEST(ResponseSenderBatch, AnswersTheSocketTakesInPartArriveWholeAndInOrder) {
  asio::io_context io(1);
  AnswerBatch batch(io);
  if (!batch.Usable()) GTEST_SKIP() << "no io_uring here";
  // Small segments, so that an answer spans several and the socket can take part of one.
  tcp::acceptor acceptor(io, tcp::v4());
  const int segment = 536;
  ASSERT_EQ(
      ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  RawClient client(acceptor.local_endpoint().port(), std::chrono::milliseconds(5000),
                   /*receive_buffer=*/4096);
  tcp::socket socket = acceptor.accept();
  socket.non_blocking(true);
  socket.set_option(asio::socket_base::send_buffer_size(4096));
  http::DateClock clock;
  ResponseSender sender(socket, clock, &batch);
  http::Request request;
  request.method = "GET";
  request.version = "HTTP/1.1";

  constexpr int kAnswers = 200;  // about 300 KiB against buffers of a few KiB
  auto body_of = [](int i) {
    std::string body = "answer " + std::to_string(i) + " ";
    body.resize(1500, static_cast<char>('a' + i % 26));
    return body;
  };
  std::vector<std::string> got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets the buffers fill
    for (int i = 0; i < kAnswers; ++i) {
      auto r = client.ReadResponse();
      if (!r) break;
      got.push_back(r->body);
    }
  });
  for (int i = 0; i < kAnswers; ++i) {
    http::Response response = TextAnswer(body_of(i));
    bool ok = false;
    asio::co_spawn(
        io, [&]() { return sender.Send(request, response, AfterAnswer::kKeepOpen, false); },
        [&](std::exception_ptr e, bool result) { ok = !e && result; });
    io.run();
    io.restart();
    ASSERT_TRUE(ok) << i;
  }
  reader.join();
  ASSERT_EQ(got.size(), std::size_t(kAnswers));
  for (int i = 0; i < kAnswers; ++i) EXPECT_EQ(got[i], body_of(i)) << i;
}

TEST_F(ResponseSenderTest, RefusalIsPlainTextAndCloses) {
  const Refusal refusal{431, "Request Header Fields Too Large"};
  ASSERT_TRUE(Run([&] { return sender_.Refuse(refusal); }));
  auto r = client_.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "Request Header Fields Too Large");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("Connection"), "close");
}

}  // namespace
}  // namespace server
