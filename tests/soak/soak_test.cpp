// Soak of the chat room against the real service binary on port 3000.
//
// Clients join and leave at random (leaving with a close handshake, by ending the link, or by a
// reset) while a few of them, who stay throughout, send texts. Afterwards the hub's own order of
// broadcasts, read from its "Recieved BC request: " lines, is the reference:
//   - every client connection received a contiguous run of that order, starting with its own join
//     notice: nothing lost, nothing twice, nothing out of order while it was registered;
//   - the connections that stayed to the end received everything up to the final text;
//   - every text sent was broadcast exactly once, each sender's in the order sent;
//   - the console shows at least one "Unregistered Connection" per departure;
//   - the service's resident memory after the run is within 10 % of what it was before (not
//     checked in sanitizer builds, whose allocators keep freed memory on purpose).
// A warm-up round of the same shape runs first, so that the memory compared is that of a service
// which has already met this many clients (thread arenas, buffer pools), not of a fresh process.
//
// Size and length come from the environment: PARLEY_SOAK_SECONDS (default 10),
// PARLEY_SOAK_CLIENTS (default 50), PARLEY_SOAK_SENDERS (default a tenth of the clients) and
// PARLEY_SOAK_PAUSE_MS, the mean pause between one sender's texts (default 200).
// bench/soak runs the full version (60 s, 200 clients, 20 senders).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/service_process.hpp"
#include "support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The service's fixed port.
constexpr std::uint16_t kServicePort = 3000;

using testing_support::ClientFrame;
using testing_support::kJoinNotice;
using testing_support::ServiceProcess;
using testing_support::WsClient;
constexpr std::string_view kBroadcastLine = "Recieved BC request: ";

int EnvironmentNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

struct Settings {
  int seconds = EnvironmentNumber("PARLEY_SOAK_SECONDS", 10);
  int clients = EnvironmentNumber("PARLEY_SOAK_CLIENTS", 50);
  int senders = EnvironmentNumber("PARLEY_SOAK_SENDERS", std::max(1, clients / 10));
  int pause_ms =
      EnvironmentNumber("PARLEY_SOAK_PAUSE_MS", 200);  // mean, between one sender's texts
};

// One connection of one client, from handshake to departure.
struct Session {
  std::vector<std::string> received;  // texts in the order received, join notices included
  bool registered = false;            // its join notice arrived
  bool stayed = false;                // still connected when the round ended
};

enum class Phase { kRun, kDrain, kEnd, kClose };

// One round: `clients` client slots, the first `senders` of them sending and staying throughout,
// the others joining and leaving at random.
class Round {
 public:
  Round(int id, const Settings& settings, std::chrono::seconds length)
      : id_(id),
        settings_(settings),
        length_(length),
        end_text_("end of round " + std::to_string(id)) {}

  // Runs the round; false (with a reason) when it could not be carried through.
  bool Run(ServiceProcess& service, std::string& why, long& peak_kib) {
    std::vector<std::thread> slots;
    for (int slot = 0; slot < settings_.clients; ++slot) {
      slots.emplace_back([this, slot] { RunSlot(slot); });
    }
    const auto run_end = Clock::now() + length_;
    while (Clock::now() < run_end) {
      peak_kib = std::max(peak_kib, service.ResidentKib());
      std::this_thread::sleep_for(milliseconds(250));
    }
    phase_ = Phase::kDrain;
    // Every sender has all its texts back, and nobody is half-way through joining.
    bool settled = WaitUntil(std::chrono::seconds(60), [this] {
      return senders_done_ == settings_.senders && connecting_ == 0 && connected_ == registered_;
    });
    if (settled) {
      phase_ = Phase::kEnd;
      settled = WaitUntil(std::chrono::seconds(30), [this] { return at_end_ == connected_; });
    }
    if (!settled) {
      why = "round " + std::to_string(id_) + " did not settle: senders done " +
            std::to_string(senders_done_) + ", connecting " + std::to_string(connecting_) +
            ", connected " + std::to_string(connected_) + ", registered " +
            std::to_string(registered_) + ", at the end " + std::to_string(at_end_);
    }
    phase_ = Phase::kClose;
    for (auto& t : slots) t.join();
    if (!failure_.empty()) why += failure_;
    return settled && failure_.empty();
  }

  const std::vector<Session>& Sessions() const { return sessions_; }
  const std::map<int, std::vector<std::string>>& Sent() const { return sent_; }
  const std::string& EndText() const { return end_text_; }

 private:
  template <typename Condition>
  static bool WaitUntil(std::chrono::seconds timeout, Condition done) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  void Fail(const std::string& what) {
    std::lock_guard lock(mu_);
    if (failure_.empty()) failure_ = what;
  }

  void RunSlot(int slot) {
    std::mt19937 random(static_cast<unsigned>(id_ * 100'003 + slot));
    const bool sender = slot < settings_.senders;
    std::vector<std::string> sent;
    while (phase_ == Phase::kRun) {
      if (!sender) {
        // Offline for a while; a slot that is offline when the run ends stays so.
        const auto back =
            Clock::now() + milliseconds(std::uniform_int_distribution(0, 1500)(random));
        while (phase_ == Phase::kRun && Clock::now() < back)
          std::this_thread::sleep_for(milliseconds(10));
      }
      ++connecting_;
      if (phase_ != Phase::kRun) {
        --connecting_;
        break;
      }
      WsClient client(kServicePort);
      const bool joined = client.Handshake();
      if (joined) ++connected_;
      --connecting_;
      if (!joined) {
        Fail("slot " + std::to_string(slot) + " could not join");
        break;
      }
      Session session;
      RunSession(slot, sender, random, client, session, sent);
      --connected_;
      if (session.registered) --registered_;
      std::lock_guard lock(mu_);
      sessions_.push_back(std::move(session));
      if (sender) break;
    }
    if (sender) {
      std::lock_guard lock(mu_);
      sent_[slot] = std::move(sent);
    }
  }

  void RunSession(int slot, bool sender, std::mt19937& random, WsClient& client, Session& session,
                  std::vector<std::string>& sent) {
    const auto stay = milliseconds(std::uniform_int_distribution(300, 4000)(random));
    const auto leave_at = Clock::now() + stay;
    auto next_send = Clock::now();
    std::size_t echoed = 0;  // own texts received back
    bool done_sending = false, at_end = false, end_sent = false;
    const auto record = [&](std::string text) {
      if (!session.registered) {
        session.registered = true;
        ++registered_;
      }
      if (sender && echoed < sent.size() && text == sent[echoed]) ++echoed;
      if (text == end_text_ && !at_end) {
        at_end = true;
        ++at_end_;
      }
      session.received.push_back(std::move(text));
    };
    while (true) {
      const Phase phase = phase_;
      if (phase == Phase::kRun && sender && Clock::now() >= next_send) {
        std::string text = std::to_string(id_);
        text.insert(text.begin(), 'r');  // not "r" + ...: GCC 12 warns of an overlap there
        text += " s" + std::to_string(slot) + " #" + std::to_string(sent.size());
        if (!client.SendText(text))
          return Fail("sender " + std::to_string(slot) + " lost its link");
        sent.push_back(std::move(text));
        next_send += milliseconds(std::uniform_int_distribution(
            settings_.pause_ms * 2 / 5, settings_.pause_ms * 8 / 5)(random));
      }
      if (phase == Phase::kRun && !sender && Clock::now() >= leave_at) {
        Leave(client, random, record);
        return;
      }
      if (phase >= Phase::kDrain && sender && !done_sending && echoed == sent.size()) {
        done_sending = true;
        ++senders_done_;
      }
      if (phase == Phase::kEnd && slot == 0 && !end_sent) {
        end_sent = true;
        if (!client.SendText(end_text_)) return Fail("the end text could not be sent");
      }
      if (phase == Phase::kClose) {
        session.stayed = true;
        LeaveWithCloseHandshake(client, record);
        return;
      }
      auto frame = client.Read(milliseconds(25));
      if (frame && frame->Opcode() == 1) {
        record(std::move(frame->payload));
      } else if (frame && frame->Opcode() == 8) {
        return Fail("slot " + std::to_string(slot) + " was sent a close frame");
      } else if (!frame && client.PeerClosed()) {
        return Fail("slot " + std::to_string(slot) + " lost its link");
      }
    }
  }

  // Leaves by one of the three ways, at random.
  template <typename Record>
  void Leave(WsClient& client, std::mt19937& random, Record& record) {
    switch (std::uniform_int_distribution(0, 2)(random)) {
      case 0:
        LeaveWithCloseHandshake(client, record);
        break;
      case 1:
        client.Close();  // the end of the link, without a close frame
        break;
      default:
        client.Reset();
        break;
    }
  }

  // Sends a close frame and reads on until the server's answer and the end of the link, so that
  // everything broadcast to this connection before the answer is received.
  template <typename Record>
  void LeaveWithCloseHandshake(WsClient& client, Record& record) {
    client.Send(ClientFrame(std::string("\x03\xe8", 2), {.opcode = 8}));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      auto frame = client.Read(milliseconds(100));
      if (frame && frame->Opcode() == 1) record(std::move(frame->payload));
      if ((frame && frame->Opcode() == 8) || (!frame && client.PeerClosed())) break;
    }
    client.Close();
  }

  const int id_;
  const Settings settings_;
  const std::chrono::seconds length_;
  const std::string end_text_;

  std::atomic<Phase> phase_{Phase::kRun};
  std::atomic<int> connecting_{0};
  std::atomic<int> connected_{0};
  std::atomic<int> registered_{0};  // connected sessions that have received their join notice
  std::atomic<int> senders_done_{0};
  std::atomic<int> at_end_{0};

  std::mutex mu_;
  std::vector<Session> sessions_;
  std::map<int, std::vector<std::string>> sent_;
  std::string failure_;
};

// Checks every session of `round` against the hub's order `hub`; returns the first fault found.
std::string CheckRound(const Round& round, const std::vector<std::string>& hub,
                       const std::unordered_map<std::string, std::size_t>& position,
                       std::size_t& deliveries) {
  for (const auto& [slot, texts] : round.Sent()) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto at = position.find(texts[i]);
      if (at == position.end()) return "never broadcast: " + texts[i];
      if (i > 0 && at->second <= last) return "broadcast out of the order sent: " + texts[i];
      last = at->second;
    }
  }
  for (const Session& session : round.Sessions()) {
    const auto& got = session.received;
    deliveries += got.size();
    if (got.empty()) {
      if (session.stayed) return "a connection that stayed received nothing";
      continue;  // left before its registration was handled
    }
    if (got.front() != kJoinNotice) return "first text is not the join notice: " + got.front();
    std::size_t first_text = 0;
    while (first_text < got.size() && got[first_text] == kJoinNotice) ++first_text;
    if (first_text == got.size()) {
      if (session.stayed) return "a connection that stayed received no text";
      continue;  // only join notices: nothing to place in the order
    }
    auto at = position.find(got[first_text]);
    if (at == position.end()) return "received a text never broadcast: " + got[first_text];
    if (at->second < first_text) return "received more join notices than were broadcast";
    const std::size_t start = at->second - first_text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (start + i >= hub.size() || hub[start + i] != got[i]) {
        return "received out of the hub's order, lost or twice at text " + std::to_string(i) +
               " (\"" + got[i] + "\")";
      }
    }
    if (session.stayed && got.back() != round.EndText()) {
      return "a connection that stayed did not receive everything up to the end";
    }
  }
  return "";
}

TEST(Soak, ClientsJoinAndLeaveWhileTextsFlow) {
  const Settings settings;
  ASSERT_GT(settings.clients, settings.senders);
  ASSERT_GT(settings.senders, 0);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitUntilListening(kServicePort, std::chrono::seconds(30)))
      << "the service did not start on port " << kServicePort << ": " << service.Err();
  std::this_thread::sleep_for(milliseconds(500));
  const long idle_kib = service.ResidentKib();

  long peak_kib = 0;
  std::vector<std::unique_ptr<Round>> rounds;
  const auto settle = [&](int round_count) {
    int departures = 0;
    for (int i = 0; i < round_count; ++i)
      departures += static_cast<int>(rounds[i]->Sessions().size());
    EXPECT_TRUE(
        service.WaitForLines("Unregistered Connection", departures, std::chrono::seconds(30)))
        << service.CountLines("Unregistered Connection") << " lines for " << departures
        << " departures";
    std::this_thread::sleep_for(milliseconds(1000));
    return departures;
  };

  // Warm-up, then the measured round.
  const auto warm_up_length = std::chrono::seconds(std::max(2, settings.seconds / 5));
  rounds.push_back(std::make_unique<Round>(0, settings, warm_up_length));
  std::string why;
  long warm_peak = 0;
  ASSERT_TRUE(rounds[0]->Run(service, why, warm_peak)) << why;
  settle(1);
  const long before_kib = service.ResidentKib();

  const auto started = Clock::now();
  rounds.push_back(std::make_unique<Round>(1, settings, std::chrono::seconds(settings.seconds)));
  ASSERT_TRUE(rounds[1]->Run(service, why, peak_kib)) << why;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const int departures = settle(2);
  const long after_kib = service.ResidentKib();
  ASSERT_TRUE(service.Running());

  // The hub's order of broadcasts.
  std::vector<std::string> hub;
  std::unordered_map<std::string, std::size_t> position;
  for (const std::string& line : service.Lines()) {
    if (!line.starts_with(kBroadcastLine)) continue;
    std::string text = line.substr(kBroadcastLine.size());
    if (text != kJoinNotice) {
      ASSERT_TRUE(position.emplace(text, hub.size()).second) << "broadcast twice: " << text;
    }
    hub.push_back(std::move(text));
  }
  std::size_t deliveries = 0;  // texts received in the measured round
  for (const auto& round : rounds) {
    deliveries = 0;
    EXPECT_EQ(CheckRound(*round, hub, position, deliveries), "");
  }
  ASSERT_FALSE(hub.empty());
  EXPECT_EQ(hub.back(), rounds.back()->EndText());

  std::size_t texts = 0;
  for (const auto& [slot, sent] : rounds[1]->Sent()) texts += sent.size();
  const int sessions = static_cast<int>(rounds[1]->Sessions().size());
  std::printf(
      "soak: %d client slots (%d senders), %d connections, %zu texts sent, %zu texts received, "
      "%.1f s; resident memory: %ld KiB idle, %ld KiB before, %ld KiB peak, %ld "
      "KiB after; %d \"Unregistered Connection\" lines for %d departures\n",
      settings.clients, settings.senders, sessions, texts, deliveries, seconds, idle_kib,
      before_kib, peak_kib, after_kib, service.CountLines("Unregistered Connection"), departures);
  EXPECT_GT(texts, 0u);
  if (!kSanitized) {
    EXPECT_LE(after_kib, before_kib + before_kib / 10)
        << "resident memory grew from " << before_kib << " KiB to " << after_kib << " KiB";
  }
}

}  // namespace
