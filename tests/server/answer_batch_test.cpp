#include "server/answer_batch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "support/socket_pair.hpp"

namespace server {
namespace {

using testing_support::SocketPair;

constexpr ssize_t kUnset = -12345;

// A round's answers have gone out, each with its own result, before any handler queued after
// them runs; a round that fills up goes out at once, and what is added after it goes with the
// submit already queued.
TEST(AnswerBatch, AnswersGoOutBeforeTheHandlersQueuedAfterThem) {
  boost::asio::io_context context(1);
  AnswerBatch batch(context);
  if (!batch.Usable()) GTEST_SKIP() << "no io_uring here";
  constexpr unsigned kAnswers = AnswerBatch::kRoundAnswers + 3;
  std::vector<SocketPair> pairs(kAnswers);
  std::vector<std::string> texts;
  std::vector<ssize_t> results(kAnswers, kUnset);
  for (unsigned i = 0; i < kAnswers; ++i) texts.push_back("answer " + std::to_string(i));

  bool checked = false;
  boost::asio::post(context, [&] {
    for (unsigned i = 0; i < kAnswers; ++i) {
      batch.Add(pairs[i].ends[0], texts[i], &results[i]);
      // A full round has gone out by the time its last answer is added; nothing after it yet.
      if (i + 1 == AnswerBatch::kRoundAnswers) {
        for (unsigned k = 0; k <= i; ++k) EXPECT_EQ(results[k], ssize_t(texts[k].size())) << k;
      }
    }
    for (unsigned i = AnswerBatch::kRoundAnswers; i < kAnswers; ++i) EXPECT_EQ(results[i], kUnset);
    boost::asio::post(context, [&] {
      for (unsigned i = 0; i < kAnswers; ++i) {
        EXPECT_EQ(results[i], ssize_t(texts[i].size())) << i;
        EXPECT_EQ(pairs[i].Drain(), texts[i]) << i;
      }
      checked = true;
    });
  });
  context.run();
  EXPECT_TRUE(checked);
}

// A socket that is full or whose peer has gone reports it, and the others of the round are sent
// all the same; rounds follow each other on one context.
TEST(AnswerBatch, EachAnswerReportsWhatItsSocketDid) {
  boost::asio::io_context context(1);
  AnswerBatch batch(context);
  if (!batch.Usable()) GTEST_SKIP() << "no io_uring here";
  SocketPair open, full, gone;
  full.Fill();
  gone.CloseFarEnd();

  const std::string text = "hello";
  std::string expected;
  for (int round = 0; round < 2; ++round) {
    ssize_t results[3] = {kUnset, kUnset, kUnset};
    boost::asio::post(context, [&] {
      batch.Add(open.ends[0], text, &results[0]);
      batch.Add(full.ends[0], text, &results[1]);
      batch.Add(gone.ends[0], text, &results[2]);
    });
    context.run();
    context.restart();
    EXPECT_EQ(results[0], 5);
    EXPECT_EQ(results[1], -EAGAIN);
    EXPECT_EQ(results[2], -EPIPE);
    expected += text;
  }
  EXPECT_EQ(open.Drain(), expected);
}

}  // namespace
}  // namespace server
