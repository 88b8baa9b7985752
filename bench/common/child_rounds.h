// A process boots one kernel, so a benchmark whose rounds need a machine runs them in a child
// process: the child boots the machine (run_machine runs its body on it), sets it up, times each
// round and sends the wall times back through a pipe, one per benchmark iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace benchchild {

using machine_runner = std::function<void(const std::function<void()> &body)>;

inline void run_rounds(benchmark::State &state, const machine_runner &run_machine,
                       const std::function<void()> &setup, const std::function<void()> &round)
{
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    auto n = static_cast<size_t>(state.max_iterations);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        run_machine([&] {
            setup();
            for (size_t i = 0; i < n; i++) {
                auto t0 = std::chrono::steady_clock::now();
                round();
                double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                               .count();
                if (write(fds[1], &s, sizeof(s)) != sizeof(s)) {
                    std::_Exit(1);
                }
            }
        });
        std::_Exit(0);
    }
    close(fds[1]);
    for (auto _ : state) {
        double s = 0;
        if (read(fds[0], &s, sizeof(s)) != sizeof(s)) {
            state.SkipWithError("the machine's child ended early");
            break;
        }
        state.SetIterationTime(s);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
}

} // namespace benchchild
