// Whether the sanitizer this build runs under can fork a process while other
// threads allocate. AddressSanitizer's allocator (GCC 12) takes no lock
// around fork(): a child whose parent allocated on another thread at that
// moment can hang in its first allocation, whatever the code under test does.
// Under ThreadSanitizer such a child has been seen to hang too, rarely and
// not yet explained; the GCC and Clang builds run these tests. Tests that
// fork while threads allocate skip themselves under both.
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
