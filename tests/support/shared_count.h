// The figures of a spool's shared count, for the tests' checks; the count
// must be there already.
#ifndef VXMETRICS_TESTS_SHARED_COUNT_H
#define VXMETRICS_TESTS_SHARED_COUNT_H

#include "messaging/spool/spoolcount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace qel::testing {

inline messaging::CSpoolFigures SharedCount(const std::string& spool)
{
    const int root = open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::shared_ptr<messaging::CSpoolCount> count = messaging::CSpoolCount::Open(root, spool, [] {
        ADD_FAILURE() << "the spool had no count";
        return messaging::CSpoolFigures{0, 0};
    });
    close(root);
    return count->Figures();
}

} // namespace qel::testing

#endif
