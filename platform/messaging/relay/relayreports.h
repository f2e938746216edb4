// What a relay has to tell its user: a line for each message set aside and
// each file operation that failed, kept until taken, and how many of each
// there were.
#ifndef QEL_PLATFORM_MESSAGING_RELAYREPORTS_H
#define QEL_PLATFORM_MESSAGING_RELAYREPORTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace qel::messaging {

class CRelayReports {
public:
    // What was set aside in bad/ as `shown`, and why.
    void SetAside(const std::string& shown, const std::string& reason)
    {
        ++setAside;
        lines.push_back("set aside " + shown + ": " + reason);
    }
    // `count` set aside by another part, told in its own `told` lines.
    void SetAside(std::uint64_t count, const std::vector<std::string>& told)
    {
        setAside += count;
        lines.insert(lines.end(), told.begin(), told.end());
    }
    // A file operation the file system refused: what it concerns stays where
    // it was.
    void Failed(const std::string& what)
    {
        ++failed;
        lines.push_back(what);
    }
    // A line that tells neither (what the upkeep of the spool met).
    void Note(const std::string& what) { lines.push_back(what); }

    // The lines since the last call.
    std::vector<std::string> Take()
    {
        std::vector<std::string> taken;
        taken.swap(lines);
        return taken;
    }
    std::uint64_t SetAsideCount() const { return setAside; }
    std::uint64_t FailedCount() const { return failed; }

private:
    std::vector<std::string> lines;
    std::uint64_t setAside = 0;
    std::uint64_t failed = 0;
};

} // namespace qel::messaging

#endif
