#include "messaging/relay/relayimport.h"

#include <exception>
#include <utility>

namespace qel::messaging {

namespace {

using Clock = std::chrono::steady_clock;

// How often a listing also sets the spool's shared count true, by a walk
// that looks at every waiting file's size.
constexpr std::chrono::seconds recountInterval{60};
// The old layout's files are looked for at the first listing of each pass,
// and while following at most this often (a walk of every destination).
constexpr std::chrono::milliseconds importInterval{200};

} // namespace

CRelayImport::CRelayImport(CFileSpool& spool, CLegacyDefect defect) : spool(spool), defect(std::move(defect)) {}

void CRelayImport::Run(CRelayReports& reports)
{
    const Clock::time_point now = Clock::now();
    if (lastImport && now < *lastImport + importInterval && !passStart) {
        return;
    }
    lastImport = now;
    passStart = false;
    try {
        const CLegacyImport imported = ImportLegacyMessages(spool, defect);
        busy = imported.busy;
        reports.SetAside(imported.setAside, imported.setAsideReports);
        for (const std::string& problem : imported.problems) {
            // A folder that cannot be read is found again by every import:
            // it is one failure.
            if (problems.insert(problem).second) {
                reports.Failed(problem);
            }
        }
    } catch (const std::exception& failure) {
        if (problems.insert(failure.what()).second) {
            reports.Failed(failure.what());
        }
    }
    // The relay walks the spool anyway: it sets the count that bounds every
    // process's stores true now and then (what writers that died or hands
    // changed made it drift by).
    try {
        spool.Recount(recountInterval);
    } catch (const std::exception& failure) {
        reports.Note(failure.what());
    }
}

} // namespace qel::messaging
