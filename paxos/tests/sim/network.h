// The simulated network between members, indexed by member position.
//
// Messages in flight sit in one list; delivery takes any of them, so the
// network reorders freely. Sending may drop a message or queue it twice,
// at the rates given, and a cut link drops what is sent over it and what is
// still in flight on it when delivery is attempted. In reliable mode (the
// healed phase of a run) nothing is dropped or duplicated and delivery is
// first in, first out. All choices come from the caller's Prng.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "prng.h"

namespace quend::sim {

inline constexpr uint32_t max_sim_members = 12;

template <class Msg> struct Network {
    struct Flight {
        uint32_t from;
        uint32_t to;
        Msg msg;
    };

    std::vector<Flight> flights;
    std::array<std::array<bool, max_sim_members>, max_sim_members> cut{};
    uint32_t drop_per_mille = 0;
    uint32_t dup_per_mille = 0;
    bool reliable = false;
    uint64_t sent = 0, dropped = 0, duplicated = 0;

    void clear() {
        flights.clear();
        heal();
        sent = dropped = duplicated = 0;
    }
    void heal() {
        for (auto& row : cut)
            row.fill(false);
    }
    void setCut(uint32_t a, uint32_t b, bool value) {
        cut[a][b] = value;
        cut[b][a] = value;
    }
    bool linkUp(uint32_t a, uint32_t b) const { return !cut[a][b]; }

    void send(Prng& prng, uint32_t from, uint32_t to, const Msg& msg) {
        sent += 1;
        if (!reliable) {
            if (!linkUp(from, to) || prng.chance(drop_per_mille)) {
                dropped += 1;
                return;
            }
            if (prng.chance(dup_per_mille)) {
                duplicated += 1;
                flights.push_back(Flight{from, to, msg});
            }
        }
        flights.push_back(Flight{from, to, msg});
    }

    // Removes one message from flight into `out`; false when none is left.
    // A message on a cut link is dropped instead and reported as taken with
    // `*lost` set.
    bool take(Prng& prng, Flight& out, bool* lost) {
        if (flights.empty()) return false;
        const size_t i = reliable ? 0 : prng.below(flights.size());
        out = std::move(flights[i]);
        if (reliable)
            flights.erase(flights.begin());
        else {
            if (i + 1 != flights.size()) flights[i] = std::move(flights.back());
            flights.pop_back();
        }
        *lost = !reliable && !linkUp(out.from, out.to);
        if (*lost) dropped += 1;
        return true;
    }

    // Drops everything in flight to a member that crashed: its connections
    // are gone. What it sent before the crash may still arrive.
    void dropTo(uint32_t m) {
        size_t w = 0;
        for (size_t r = 0; r < flights.size(); r++)
            if (flights[r].to != m) {
                if (w != r) flights[w] = std::move(flights[r]);
                w++;
            }
        flights.resize(w);
    }
};

} // namespace quend::sim
