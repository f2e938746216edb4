// Whether this build's sanitizer can fork a process while other threads
// allocate. AddressSanitizer's allocator (GCC 12) takes no lock around
// fork(): a child whose parent allocated on another thread at that moment
// can hang in its first allocation, whatever the code under test does. Tests
// that fork while threads allocate skip themselves there.
#ifndef QEL_TESTS_SUPPORT_FORK_SAFETY_H
#define QEL_TESTS_SUPPORT_FORK_SAFETY_H

#if defined(__SANITIZE_ADDRESS__)
#define VXMETRICS_TEST_FORK_WITH_THREADS_UNSAFE 1
#endif

// The reason a skipped test gives.
#define VXMETRICS_TEST_FORK_WITH_THREADS_SKIP_REASON \
    "fork() while other threads allocate is not safe under AddressSanitizer's allocator"

#endif
