// Forced ahead of every portable file (base/CMakeLists.txt), which is compiled
// with _POSIX_C_SOURCE=200809L and without _GNU_SOURCE. libstdc++ on glibc is
// configured with the GNU extensions on, and its <mutex>, <shared_mutex> and
// <atomic> headers call these five; they are declared here exactly as glibc
// declares them, and nothing else of GNU is let through.
#pragma once

// Nothing is included elsewhere: a file may still pick its system's extensions
// before its first header (device_posix.cpp).
#if defined(__linux__)
#include <cstddef>  // defines __GLIBCXX__ and, through <features.h>, __GLIBC__
#endif

#if defined(__linux__) && defined(__GLIBCXX__) && defined(__GLIBC__) && !defined(__USE_GNU)
#include <pthread.h>
#include <time.h>

extern "C" {
int pthread_cond_clockwait(pthread_cond_t* __restrict cond, pthread_mutex_t* __restrict mutex,
                           clockid_t clock, const struct timespec* __restrict abstime);
int pthread_mutex_clocklock(pthread_mutex_t* __restrict mutex, clockid_t clock,
                            const struct timespec* __restrict abstime) noexcept;
int pthread_rwlock_clockrdlock(pthread_rwlock_t* __restrict lock, clockid_t clock,
                               const struct timespec* __restrict abstime) noexcept;
int pthread_rwlock_clockwrlock(pthread_rwlock_t* __restrict lock, clockid_t clock,
                               const struct timespec* __restrict abstime) noexcept;
long syscall(long number, ...) noexcept;
}
#endif
