// The relay's step before each listing of the log: the old layout's files
// (new/ and cur/) brought into the log, by one relay of the spool at a time
// (legacyimport.h), and the spool's shared count set true now and then by
// the same pass over the spool.
#ifndef QEL_PLATFORM_MESSAGING_RELAYIMPORT_H
#define QEL_PLATFORM_MESSAGING_RELAYIMPORT_H

#include "messaging/relay/relayreports.h"
#include "messaging/spool/filespool.h"
#include "messaging/spool/legacyimport.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace qel::messaging {

class CRelayImport {
public:
    // Imports from `spool`; a file whose message `defect` finds wrong is set
    // aside with its reason rather than imported.
    CRelayImport(CFileSpool& spool, CLegacyDefect defect);

    // The next Run is the first of a pass: it imports whatever the time.
    void StartPass() { passStart = true; }
    // Imports the old layout's files (unless it did lately, while following)
    // and recounts the spool's shared count when a minute has passed; what
    // it set aside and what failed go to `reports`.
    void Run(CRelayReports& reports);

    // Whether another relay was importing at the last look: what it imports
    // is not in the log yet.
    bool Busy() const { return busy; }

private:
    CFileSpool& spool;
    CLegacyDefect defect;
    std::optional<std::chrono::steady_clock::time_point> lastImport;
    bool passStart = false;
    std::set<std::string> problems; // reported once
    bool busy = false;
};

} // namespace qel::messaging

#endif
