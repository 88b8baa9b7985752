// The lock that guards the library's random generators, and the fork generation they compare to
// notice that they run in a new child process.
#ifndef LIBATTEST_FIPS_RANDOM_LOCK_H
#define LIBATTEST_FIPS_RANDOM_LOCK_H

#include <sys/types.h>

#include <cstdint>

namespace attest {

void random_lock();
void random_unlock();

// The entropy source's own lock, taken after the random lock when both are held.
void entropy_lock();
void entropy_unlock();

struct EntropyLockGuard {
    EntropyLockGuard() { entropy_lock(); }
    ~EntropyLockGuard() { entropy_unlock(); }
    EntropyLockGuard(const EntropyLockGuard &) = delete;
    EntropyLockGuard &operator=(const EntropyLockGuard &) = delete;
};

struct RandomLockGuard {
    RandomLockGuard() { random_lock(); }
    ~RandomLockGuard() { random_unlock(); }
    RandomLockGuard(const RandomLockGuard &) = delete;
    RandomLockGuard &operator=(const RandomLockGuard &) = delete;
};

// Identity of the current process for the generators: the process id and the number of forks
// seen by this process image. A generator made under another identity must be reseeded.
struct ProcessMark {
    pid_t pid = 0;
    uint64_t forks = 0;
    bool operator==(const ProcessMark &) const = default;
};
ProcessMark process_mark();

} // namespace attest

#endif
