// The simulation's only source of randomness.
//
// Every choice the simulation makes (which envelope arrives next, whether a
// member crashes, how much of an unsynced journal tail survives) is drawn
// from one Prng seeded by the run's seed, so a seed replays a run exactly.
// The generator is xoshiro256** seeded through splitmix64; ranges are drawn
// with Lemire's multiply-and-reject so no value is favoured. It never uses
// the standard library's distributions, whose output differs between
// library versions.
#pragma once

#include <cstdint>

namespace quend::sim {

struct Prng {
    uint64_t s[4];

    explicit Prng(uint64_t seed) {
        uint64_t x = seed;
        for (auto& word : s) {
            x += 0x9e3779b97f4a7c15ULL;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }

    uint64_t next() {
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }

    // Uniform in [0, n); n must be positive.
    uint64_t below(uint64_t n) {
        unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
        uint64_t low = static_cast<uint64_t>(m);
        if (low < n) {
            const uint64_t threshold = (0 - n) % n;
            while (low < threshold) {
                m = static_cast<unsigned __int128>(next()) * n;
                low = static_cast<uint64_t>(m);
            }
        }
        return static_cast<uint64_t>(m >> 64);
    }

    // True with probability per_mille / 1000.
    bool chance(uint32_t per_mille) { return below(1000) < per_mille; }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
};

} // namespace quend::sim
