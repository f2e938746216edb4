// Where an input's time goes, for profiling: built with
// -DVXMETRICS_FUZZ_TIMING=ON, each kind of the fuzzer's work is timed on its
// own (work that runs inside another is charged to itself, not to both),
// and at exit the microseconds each took an input and its share of the run
// are printed. Without the option the timers are empty and cost nothing.
#ifndef VXMETRICS_FUZZ_WORK_TIMING_H
#define VXMETRICS_FUZZ_WORK_TIMING_H

namespace qel::fuzzing {

enum class EWork {
    harness,         // decoding, the model's updates, the session's own work
    library,         // the library's constructors, setters, copies and sends
    getterOracle,    // every getter against the model
    sendOracle,      // what a send handed over, and whether it had to succeed
    keyOracle,       // libxml2's reading of a data pair key
    documentOracle,  // the document's own checks and the cases already checked
    libxml2Oracle,   // libxml2's reading of a document
    readerCutOracle, // the reader's refusal of a document cut short
    readingOracle,   // the document read back against the metric
    textReferences,  // the block-wise text rules against the per-unit ones
    workCount
};

#ifdef VXMETRICS_FUZZ_TIMING

// Charges the time from here to the end of the scope to `work`.
class CWorkTimer {
public:
    explicit CWorkTimer(EWork work);
    ~CWorkTimer();
    CWorkTimer(const CWorkTimer&) = delete;
    CWorkTimer& operator=(const CWorkTimer&) = delete;

private:
    EWork outer;
};

// One input's run from start to end; the report at exit counts these.
class CInputTimer {
public:
    CInputTimer();
    ~CInputTimer();
    CInputTimer(const CInputTimer&) = delete;
    CInputTimer& operator=(const CInputTimer&) = delete;
};

void StartWorkTiming();

#else

class CWorkTimer {
public:
    explicit CWorkTimer(EWork) {}
};

class CInputTimer {
public:
    CInputTimer() {}
};

inline void StartWorkTiming() {}

#endif

} // namespace qel::fuzzing

#endif
