// SPDX-License-Identifier: MIT
// sim_seed.h - the seed a seeded simulation tries beside its fixed ones.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace sim {

/// SIM_SEED, or one at random; printed once, so that SIM_SEED=it replays what the run found.
inline std::uint64_t seed_of_this_run()
{
    static const std::uint64_t seed = [] {
        const char* const given = std::getenv("SIM_SEED");
        const std::uint64_t s =
            given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
        std::printf("SIM_SEED=%llu\n", static_cast<unsigned long long>(s));
        return s;
    }();
    return seed;
}

}  // namespace sim
