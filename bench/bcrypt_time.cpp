// bcrypt_time: times one bcrypt "2a" hash at cost 7 through libxcrypt, the work a login does.
// Prints {"hashes":N,"median_ms":...,"min_ms":...} on one line. Runs on the calling thread only,
// so pin it to one CPU to read the time one core needs for one hash.

#include <crypt.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int hashes = argc > 1 ? std::atoi(argv[1]) : 30;
  if (hashes < 1) hashes = 1;
  // A fixed salt: the cost of the hash does not depend on the salt's value.
  const std::string setting = "$2a$07$abcdefghijklmnopqrstuv";
  crypt_data data{};
  std::vector<double> times;
  std::string first;
  for (int i = 0; i < hashes + 1; ++i) {
    std::string password = "bench-password-" + std::to_string(i);
    double t0 = NowMs();
    char* out = crypt_rn(password.c_str(), setting.c_str(), &data, sizeof data);
    double t1 = NowMs();
    if (out == nullptr || out[0] == '*') {
      std::fprintf(stderr, "bcrypt_time: crypt_rn refused the setting\n");
      return 1;
    }
    if (i > 0) times.push_back(t1 - t0);  // the first one warms caches up
  }
  std::sort(times.begin(), times.end());
  std::printf("{\"hashes\":%d,\"median_ms\":%.3f,\"min_ms\":%.3f}\n", hashes,
              times[times.size() / 2], times.front());
  return 0;
}
