// bcrypt_time: times one bcrypt "2a" hash at cost 7, the work a login does, through the service's
// own bcrypt core and, side by side, through the system's libxcrypt. The two alternate hash by
// hash, so that both see the same machine. Prints
//   {"hashes":N,"median_ms":...,"min_ms":...,"libxcrypt_median_ms":...,"libxcrypt_min_ms":...}
// on one line; median_ms and min_ms are the service's. Runs on the calling thread only, so pin it
// to one CPU to read the time one core needs for one hash.

#include <crypt.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/bcrypt.hpp"

namespace {

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Times {
  std::vector<double> ms;
  double Median() {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double Min() { return *std::min_element(ms.begin(), ms.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  int hashes = argc > 1 ? std::atoi(argv[1]) : 30;
  if (hashes < 1) hashes = 1;
  // A fixed salt: the cost of the hash does not depend on the salt's value.
  const std::string setting = "$2a$07$abcdefghijklmnopqrstuu";
  crypt_data data{};
  Times ours;
  Times library;
  for (int i = 0; i < hashes + 1; ++i) {
    std::string password = "bench-password-" + std::to_string(i);
    double t0 = NowMs();
    char* expected = crypt_rn(password.c_str(), setting.c_str(), &data, sizeof data);
    double t1 = NowMs();
    std::string key = password + '\0';
    auto hash = auth::Bcrypt(
        std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()), setting);
    double t2 = NowMs();
    if (expected == nullptr || expected[0] == '*' || !hash || *hash != expected) {
      std::fprintf(stderr, "bcrypt_time: the two hashes differ or a setting was refused\n");
      return 1;
    }
    if (i > 0) {  // the first round warms caches up
      library.ms.push_back(t1 - t0);
      ours.ms.push_back(t2 - t1);
    }
  }
  std::printf(
      "{\"hashes\":%d,\"median_ms\":%.3f,\"min_ms\":%.3f,\"libxcrypt_median_ms\":%.3f,"
      "\"libxcrypt_min_ms\":%.3f}\n",
      hashes, ours.Median(), ours.Min(), library.Median(), library.Min());
  return 0;
}
