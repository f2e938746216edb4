/*
 * Reads per-thread context switch counts from /proc and works out how many were added between two
 * readings. A caller keeps the map from one ThreadSwitches call, lets the threads run, takes a
 * second map and passes both to SwitchesSince, which pairs threads by id. The threads are read one
 * after another while they run, so a map is not a single instant.
 */
#include "support/thread_wakeups.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace qel::testing {

std::map<pid_t, CThreadSwitches> ThreadSwitches()
{
    std::map<pid_t, CThreadSwitches> threads;
    // With an error code passed, a directory that cannot be opened gives an empty loop and an
    // empty map, not an exception.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        pid_t id = 0;
        try {
            id = static_cast<pid_t>(std::stol(task.path().filename().string()));
        } catch (const std::exception&) {
            continue;
        }
        CThreadSwitches thread;
        std::ifstream comm(task.path() / "comm");
        if (!std::getline(comm, thread.name)) {
            continue; // ended meanwhile
        }
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                // Matching only at the start of the line keeps "voluntary_ctxt_switches:" from
                // also matching inside the "nonvoluntary_ctxt_switches:" line.
                if (line.rfind(field, 0) == 0) {
                    thread.switches += std::stoull(line.substr(std::char_traits<char>::length(field)));
                }
            }
        }
        threads.emplace(id, std::move(thread));
    }
    return threads;
}

std::size_t ThreadsNamed(const std::map<pid_t, CThreadSwitches>& threads, const std::string& name)
{
    return static_cast<std::size_t>(std::count_if(threads.begin(), threads.end(),
                                                  [&](const auto& entry) { return entry.second.name == name; }));
}

std::uint64_t SwitchesSince(const std::map<pid_t, CThreadSwitches>& earlier,
                            const std::map<pid_t, CThreadSwitches>& later, const std::string& name,
                            const std::map<pid_t, CThreadSwitches>& excluded)
{
    std::uint64_t total = 0;
    for (const auto& [id, thread] : later) {
        if ((!name.empty() && thread.name != name) || excluded.count(id) != 0) {
            continue;
        }
        const auto before = earlier.find(id);
        const std::uint64_t start = before == earlier.end() ? 0 : before->second.switches;
        // The subtraction is unsigned, so it is capped to keep it from wrapping: 5 switches now
        // against 40 earlier under the same id adds 5 - 5 = 0.
        total += thread.switches - std::min(thread.switches, start);
    }
    return total;
}

} // namespace qel::testing
