// The machine's one seeded generator. Every random choice of the models
// (the order a drive finishes its queued commands, the moment of a fault
// armed at random, a new drive's serial number), the time-of-day base and
// the volume signatures the simulator makes draw from it, so that a run is
// a function of its seed and its script.
//
// Models that draw at work (an AHCI port reordering its queue) take a
// stream of their own with `fork` when they are built: machines are built in
// one order, so each stream is fixed by the seed, whichever host thread
// later draws from which stream first.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace zkplat {

class Random {
 public:
  explicit Random(uint64_t seed) : seed_(seed), state_(seed) {}
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  uint64_t seed() const { return seed_; }

  // The next 64 bits of the sequence.
  uint64_t next() {
    std::lock_guard lk(mu_);
    return step(state_);
  }
  // A number in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  // The seed of a stream of one's own, drawn from this one.
  uint64_t fork() { return next(); }

  // One step of splitmix64: every seed, 0 included, gives a full sequence.
  static uint64_t step(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A seed as text: a number from 0 to 2^64-1, decimal or 0x hexadecimal,
  // the whole text, no sign or space. Nothing for anything else.
  static std::optional<uint64_t> parse_seed(const char* s) {
    if (!s || !std::isdigit(static_cast<unsigned char>(*s))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (!end || *end || errno == ERANGE) return std::nullopt;
    return v;
  }
  // The seed the environment names (ZK_MODEL_SEED), else 1. A value that is
  // no seed ends the process with a line on standard error: a run never
  // goes on with a seed other than the one it was given.
  static uint64_t env_seed() {
    const char* s = std::getenv("ZK_MODEL_SEED");
    if (!s || !*s) return 1;
    auto v = parse_seed(s);
    if (!v) {
      std::fprintf(stderr, "ZK_MODEL_SEED='%s' is not a seed: %s\n", s, kSeedRule);
      std::exit(64);
    }
    return *v;
  }
  static constexpr const char* kSeedRule = "a number from 0 to 2^64-1, decimal or 0x hexadecimal";
  // Whether the environment names a seed: such a run is there to try
  // interleavings.
  static bool env_seeded() {
    const char* s = std::getenv("ZK_MODEL_SEED");
    return s && *s;
  }

 private:
  const uint64_t seed_;
  std::mutex mu_;
  uint64_t state_;
};

}  // namespace zkplat
