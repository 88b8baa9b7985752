// Runs a test body on a booted machine: the body runs as a fiber on CPU 0, the other CPUs idle
// until the body starts something on them, and the machine is torn down when the body returns.
#pragma once

#include <functional>
#include <utility>

#include "hw/machine.h"

namespace hwtest {

inline void run_on_machine(const hw::machine_config &config, std::function<void()> body)
{
    hw::machine_run(
        config, [](void *arg) { (*static_cast<std::function<void()> *>(arg))(); }, &body);
}

inline void run_on_machine(unsigned ncpus, std::function<void()> body)
{
    hw::machine_config config;
    config.ncpus = ncpus;
    run_on_machine(config, std::move(body));
}

} // namespace hwtest
