#include "base/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <thread>
#include <utility>

namespace base {

void OnStopSignal(std::function<void()> before_stopping) {
  // A signal the process was started with ignored (SIGINT under `nohup` or `&`) stays ignored.
  sigset_t stop;
  sigemptyset(&stop);
  for (int wanted : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    if (sigaction(wanted, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(&stop, wanted);
    }
  }
  if (sigisemptyset(&stop)) return;
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop, before_stopping = std::move(before_stopping)] {
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    before_stopping();
    // Default action, delivered to this thread, the only one that does not block it: the
    // process ends by the signal, as it would have without this watcher.
    std::signal(signal, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    std::raise(signal);
  }).detach();
}

}  // namespace base
