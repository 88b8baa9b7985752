// The random lock. Fork handlers take it around fork() so that no child inherits it held, and
// count the forks so that a child re-seeds its generators before their first use.
#include "lib/libattest/fips/random_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_entropy_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint64_t> g_forks{0};

void before_fork()
{
    pthread_mutex_lock(&g_lock);
    pthread_mutex_lock(&g_entropy_lock);
}
void after_fork_parent()
{
    pthread_mutex_unlock(&g_entropy_lock);
    pthread_mutex_unlock(&g_lock);
}
void after_fork_child()
{
    g_forks.fetch_add(1);
    pthread_mutex_unlock(&g_entropy_lock);
    pthread_mutex_unlock(&g_lock);
}

pthread_once_t g_once = PTHREAD_ONCE_INIT;
void install_fork_handlers()
{
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

} // namespace

namespace attest {

void random_lock()
{
    pthread_once(&g_once, install_fork_handlers);
    pthread_mutex_lock(&g_lock);
}

void random_unlock()
{
    pthread_mutex_unlock(&g_lock);
}

void entropy_lock()
{
    pthread_once(&g_once, install_fork_handlers);
    pthread_mutex_lock(&g_entropy_lock);
}

void entropy_unlock()
{
    pthread_mutex_unlock(&g_entropy_lock);
}

ProcessMark process_mark()
{
    return ProcessMark{getpid(), g_forks.load()};
}

} // namespace attest
