// Whether the sanitizer this build runs under can fork a process while other
// threads allocate. AddressSanitizer's allocator (GCC 12) takes no lock
// around fork(), and ThreadSanitizer's runtime keeps internal state that a
// child of a multi-threaded parent can find locked: such a child can hang in
// its first allocation, whatever the code under test does. Tests that fork
// while threads allocate skip themselves there.
#ifndef QEL_TESTS_SUPPORT_FORK_SAFETY_H
#define QEL_TESTS_SUPPORT_FORK_SAFETY_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VXMETRICS_TEST_FORK_WITH_THREADS_UNSAFE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VXMETRICS_TEST_FORK_WITH_THREADS_UNSAFE 1
#endif
#endif

// The reason a skipped test gives.
#define VXMETRICS_TEST_FORK_WITH_THREADS_SKIP_REASON \
    "fork() while other threads allocate is not safe under this sanitizer's runtime"

#endif
