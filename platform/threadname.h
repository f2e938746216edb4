// Names the calling thread, as ps, top and /proc/PID/task/TID/comm show it,
// so that the library's threads can be told from the application's.
#ifndef QEL_PLATFORM_THREADNAME_H
#define QEL_PLATFORM_THREADNAME_H

#include <pthread.h>

#include <cstddef>

namespace qel::platform {

// The kernel keeps 15 bytes of a name and its NUL.
template <std::size_t N>
void NameThisThread(const char (&name)[N])
{
    static_assert(N <= 16, "a thread's name has at most 15 bytes");
    pthread_setname_np(pthread_self(), name);
}

} // namespace qel::platform

#endif
