#pragma once

// Header only: the maker's libraries, which link nothing of the core, count processors too.

#include <algorithm>
#include <cstddef>
#include <sched.h>
#include <thread>

namespace quillet {

// The processors the process may run on (taskset, a container's CPU set), else every one the
// machine has: more threads than that only take turns.
inline std::size_t processorsToRunOn() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace quillet
