// The error policy applied around every public operation that reaches the
// record.
#ifndef QEL_PUBLIC_GUARD_H
#define QEL_PUBLIC_GUARD_H

#include <cxxabi.h>

namespace qel {

// Runs `operation` unless `hasRecord` is false, in which case the fallback is
// returned at once whatever the policy. An exception from the operation is
// rethrown unchanged if `useExceptions` is true when it arrives, else the
// fallback is returned. Thread cancellation always passes through: swallowing
// it would abort the process.
template <typename Operation, typename Fallback>
auto Guarded(bool hasRecord, const bool& useExceptions, Operation&& operation, Fallback&& fallback)
    -> decltype(operation())
{
    if (!hasRecord) {
        return fallback();
    }
    try {
        return operation();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (useExceptions) {
            throw;
        }
    }
    return fallback();
}

} // namespace qel

#endif
