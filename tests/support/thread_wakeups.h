// How often the threads of this process woke: the kernel's count of context
// switches for each (/proc/self/task/TID/status, voluntary and not), with the
// name each thread has (/proc/self/task/TID/comm). A thread that sleeps in a
// wait adds one each time it wakes.
#ifndef VXMETRICS_TESTS_THREAD_WAKEUPS_H
#define VXMETRICS_TESTS_THREAD_WAKEUPS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qel::testing {

struct CThreadSwitches {
    std::string name;
    std::uint64_t switches = 0; // voluntary_ctxt_switches + nonvoluntary_ctxt_switches
};

// Every thread of this process now, by its id.
std::map<pid_t, CThreadSwitches> ThreadSwitches();

// How many of `threads` are named `name`.
std::size_t ThreadsNamed(const std::map<pid_t, CThreadSwitches>& threads, const std::string& name);

// The switches that the threads in `later` made since `earlier`, summed over
// those named `name` (all when it is empty) that are not in `excluded`
// (a thread that is new in `later` counts all of its own).
std::uint64_t SwitchesSince(const std::map<pid_t, CThreadSwitches>& earlier,
                            const std::map<pid_t, CThreadSwitches>& later, const std::string& name = std::string(),
                            const std::map<pid_t, CThreadSwitches>& excluded = {});

} // namespace qel::testing

#endif
