/*
 * Runs both connections as small state machines on one io_context thread; public calls post there,
 * so the connection state needs no lock. Connect queues AUTH and SUBSCRIBE before the socket is
 * up, and hiredis callbacks then mark the connection up, complete waiters or hand messages to the
 * listener. Connect errors, disconnects and timeouts found by the periodic check end in Failed,
 * which schedules the next Connect. Commands are not replayed: those pending at a loss complete as
 * failed.
 */
#include "redis/link.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <thread>

#include "base/write_all.hpp"
#include "redis/asio_adapter.hpp"

namespace redis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
constexpr std::chrono::milliseconds kWatchPeriod{200};

void ErrorLine(std::string line) {
  line += '\n';
  (void)base::WriteAll(STDERR_FILENO, line);
}

// Copies what hiredis owns, since it frees the reply once the callback returns. A null reply,
// which hiredis passes for commands pending when the context goes, yields the default Reply, as
// does a type not listed. Text is taken by length, so zero bytes survive.
Reply Convert(const redisReply* reply) {
  Reply out;
  if (reply == nullptr) return out;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kText;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_NIL:
      out.kind = Reply::Kind::kNil;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

// Everything below runs on the link's thread, except the posts in Send and Subscribe.
struct Link::State : std::enable_shared_from_this<State> {
  // One hiredis connection and its life: made, failed, remade.
  struct Connection {
    State* state = nullptr;
    bool subscriber = false;
    redisAsyncContext* context = nullptr;  // null while down
    bool up = false;                       // connected (and, for the subscriber, subscribed)
    Clock::time_point since;               // when the current attempt began
    std::chrono::milliseconds backoff = kFirstBackoff;
    // A queued AUTH or command adds one entry and its reply takes the oldest, which works because
    // Redis answers a connection's commands in order. SUBSCRIBE adds none.
    std::deque<Clock::time_point> sent;  // send times of the replies awaited, oldest first
    asio::steady_timer retry;
    explicit Connection(asio::io_context& io) : retry(io) {}
  };

  explicit State(Address a)
      : address(std::move(a)),
        work(asio::make_work_guard(io)),
        commands(io),
        subscription(io),
        watch(io) {
    commands.state = this;
    subscription.state = this;
    subscription.subscriber = true;
  }

  Address address;
  // Declared before the guard and the timers, so that it is built first and destroyed after them.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  Connection commands;
  Connection subscription;
  asio::steady_timer watch;
  std::string channel;
  Listener* listener = nullptr;
  bool reported_down = false;
  bool stopping = false;
  std::thread thread;

  void Start() {
    Connect(commands);
    Watch();
  }

  void Connect(Connection& c) {
    if (stopping) return;
    redisAsyncContext* context = address.unix_path.empty()
                                     ? redisAsyncConnect(address.host.c_str(), address.port)
                                     : redisAsyncConnectUnix(address.unix_path.c_str());
    if (context == nullptr || context->err) {
      // Copied before the free, because errstr lives inside the context.
      std::string why = context ? context->errstr : "out of memory";
      if (context) redisAsyncFree(context);
      Failed(c, why);
      return;
    }
    // Set before callbacks can fire: they find their Connection through this pointer, and null
    // there means the context was dropped on purpose.
    context->data = &c;
    AttachToAsio(context, io);
    redisAsyncSetConnectCallback(context, &State::OnConnect);
    redisAsyncSetDisconnectCallback(context, &State::OnDisconnect);
    c.context = context;
    c.since = Clock::now();
    c.sent.clear();
    // hiredis buffers commands until the socket connects; AUTH is queued first because the server
    // runs them in order.
    if (!address.password.empty()) {
      const char* argv[] = {"AUTH", address.password.data()};
      const size_t lengths[] = {4, address.password.size()};
      redisAsyncCommandArgv(context, &State::OnAuth, &c, 2, argv, lengths);
      c.sent.push_back(Clock::now());
    }
    if (c.subscriber) {
      const char* argv[] = {"SUBSCRIBE", channel.data()};
      const size_t lengths[] = {9, channel.size()};
      // The confirmation is timed not through `sent` but through `up`, which stays false until it
      // arrives and is measured from `since`.
      redisAsyncCommandArgv(context, &State::OnSubscribeReply, &c, 2, argv, lengths);
    }
  }

  static Connection* Owner(const redisAsyncContext* context) {
    return static_cast<Connection*>(context->data);
  }

  static void OnConnect(const redisAsyncContext* context, int status) {
    Connection* c = Owner(context);
    if (c == nullptr) return;
    if (status != REDIS_OK) {
      // hiredis frees the context after this callback.
      c->context = nullptr;
      c->state->Failed(*c, context->errstr);
      return;
    }
    c->backoff = kFirstBackoff;
    if (!c->subscriber) {
      c->up = true;
      c->state->ReportIfBack();
    }
  }

  static void OnDisconnect(const redisAsyncContext* context, int) {
    Connection* c = Owner(context);
    if (c == nullptr) return;
    c->context = nullptr;
    c->state->Failed(*c, context->errstr[0] ? context->errstr : "connection closed");
  }

  static void OnAuth(redisAsyncContext* context, void* reply, void*) {
    Connection* c = Owner(context);
    if (c == nullptr) return;
    // After a failed connect, Failed has already cleared `sent` when hiredis hands back the null
    // reply, hence the emptiness test.
    if (!c->sent.empty()) c->sent.pop_front();
    Reply r = Convert(static_cast<redisReply*>(reply));
    if (r.kind == Reply::Kind::kError) c->state->Report("authentication refused: " + r.text);
  }

  // Every reply on the subscription connection: the subscribe confirmation, then messages.
  static void OnSubscribeReply(redisAsyncContext* context, void* data, void*) {
    Connection* c = Owner(context);
    auto* reply = static_cast<redisReply*>(data);
    if (c == nullptr || reply == nullptr || reply->type != REDIS_REPLY_ARRAY ||
        reply->elements < 3) {
      return;
    }
    std::string_view kind(reply->element[0]->str, reply->element[0]->len);
    State& state = *c->state;
    if (kind == "subscribe") {
      c->up = true;
      if (state.listener) state.listener->Subscribed();
      state.ReportIfBack();
    } else if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING) {
      if (state.listener) {
        state.listener->Message(std::string_view(reply->element[2]->str, reply->element[2]->len));
      }
    }
  }

  // `c` is down (its context gone or never made): tell the listener, report, retry later.
  void Failed(Connection& c, std::string_view why) {
    // Read before it is cleared: the listener hears Lost once per broken subscription, not for
    // each failed retry.
    const bool was_up = c.up;
    c.up = false;
    c.sent.clear();
    if (c.subscriber && was_up && listener) listener->Lost();
    if (!reported_down) {
      reported_down = true;
      Report("no link to " + address.Describe() + " (" + std::string(why) + "); retrying");
    }
    if (stopping) return;
    c.retry.expires_after(c.backoff);
    // Waits run 50, 100, 200, 400, 800, then 1000 ms, since 1600 is capped; a successful connect
    // starts again at 50.
    c.backoff = std::min(c.backoff * 2, kMaxBackoff);
    c.retry.async_wait([this, &c](const boost::system::error_code& error) {
      if (!error) Connect(c);
    });
  }

  // Drops `c`'s context at once, as a failure: its awaited replies complete as kFailed.
  void Drop(Connection& c, std::string_view why) {
    redisAsyncContext* context = c.context;
    if (context == nullptr) return;
    c.context = nullptr;
    context->data = nullptr;  // its callbacks no longer reach `c`
    // This runs the pending callbacks before it returns. With the owner null, OnDisconnect does
    // nothing, so Failed runs once, from this method.
    redisAsyncFree(context);
    Failed(c, why);
  }

  void ReportIfBack() {
    // If both connections fail, the first to return stays silent and the second reports. With no
    // listener, only the command connection counts.
    if (!reported_down || !commands.up || (listener && !subscription.up)) return;
    reported_down = false;
    Report("linked to " + address.Describe() + " again");
  }

  void Report(std::string_view what) { ErrorLine("redis: " + std::string(what)); }

  // A server that accepts but does not answer is found here.
  void Watch() {
    watch.expires_after(kWatchPeriod);
    watch.async_wait([this](const boost::system::error_code& error) {
      if (error || stopping) return;
      const Clock::time_point now = Clock::now();
      for (Connection* c : {&commands, &subscription}) {
        if (c->context == nullptr) continue;
        // Checked every 200 ms against a bound of 2000 ms, so a stall is normally found by about
        // 2200 ms.
        const bool connect_late = !c->up && now - c->since > kReplyBound;
        const bool reply_late = !c->sent.empty() && now - c->sent.front() > kReplyBound;
        if (connect_late || reply_late) {
          Drop(*c, connect_late ? "connect timed out" : "no reply in time");
          // A server that stopped answering one connection is not trusted on the other.
          Connection& other = c == &commands ? subscription : commands;
          Drop(other, "no reply in time");
        }
      }
      Watch();
    });
  }

  static void OnReply(redisAsyncContext* context, void* reply, void* data) {
    std::unique_ptr<Waiter> waiter(static_cast<Waiter*>(data));
    // The owner is null when Drop or Stop frees the context; the waiter must still be completed,
    // so only the bookkeeping is skipped.
    if (Connection* c = Owner(context); c && !c->sent.empty()) c->sent.pop_front();
    waiter->Complete(Convert(static_cast<redisReply*>(reply)));
  }

  void Send(const std::vector<std::string>& args, std::unique_ptr<Waiter> waiter) {
    // Nothing is queued here for a later connection. While one is still being made the context
    // exists, and hiredis buffers the command.
    if (commands.context == nullptr) {
      waiter->Complete(Reply{});
      return;
    }
    // These point into `args`, which is enough because hiredis copies the formatted command into
    // its own buffer before returning.
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    // hiredis holds the raw pointer until OnReply takes it back; when the call fails no callback
    // comes, so ownership is reclaimed below.
    Waiter* raw = waiter.release();
    if (redisAsyncCommandArgv(commands.context, &State::OnReply, raw, static_cast<int>(args.size()),
                              argv.data(), lengths.data()) != REDIS_OK) {
      std::unique_ptr<Waiter>(raw)->Complete(Reply{});
      return;
    }
    commands.sent.push_back(Clock::now());
  }

  void Stop() {
    // Set first: a retry already due may still run its handler after the cancel, and Connect then
    // returns at once.
    stopping = true;
    watch.cancel();
    for (Connection* c : {&commands, &subscription}) {
      c->retry.cancel();
      if (c->context) {
        redisAsyncContext* context = c->context;
        c->context = nullptr;
        context->data = nullptr;
        redisAsyncFree(context);
      }
    }
    work.reset();
  }
};

Link::Link(Address address) : state_(std::make_shared<State>(std::move(address))) {
  State* state = state_.get();
  state->thread = std::thread([state] {
    ::pthread_setname_np(::pthread_self(), "parley-redis");
    state->io.run();
  });
  asio::post(state->io, [state] { state->Start(); });
}

// Must run on a thread other than the link's, which it joins. The raw state pointer stays valid
// because state_ is released only after the join.
Link::~Link() {
  State* state = state_.get();
  asio::post(state->io, [state] { state->Stop(); });
  state->thread.join();
}

void Link::Send(std::vector<std::string> args, std::unique_ptr<Waiter> waiter) {
  State* state = state_.get();
  asio::post(state->io, [state, args = std::move(args), waiter = std::move(waiter)]() mutable {
    state->Send(args, std::move(waiter));
  });
}

void Link::Subscribe(std::string channel, Listener& listener) {
  State* state = state_.get();
  asio::post(state->io, [state, channel = std::move(channel), &listener]() mutable {
    // Stored before Connect, which reads the channel for SUBSCRIBE; each later retry uses the same
    // stored name.
    state->channel = std::move(channel);
    state->listener = &listener;
    state->Connect(state->subscription);
  });
}

}  // namespace redis
