// The programs of the exit benchmarks: one metric sent to URL, then main
// returns, and the end of the process stores it in the spool.
//
//   vxmetrics_bench_exit URL
//
// Exit status 0 when the metric was sent and stored in the spool at the
// end, 1 when the send failed, 3 when it was not stored, 2 for a usage
// error. Built with VXMETRICS_BENCH_WITHOUT_LIBRARY it is the same program
// without the library: it takes the url and returns, the peer of the
// figure.
#ifndef VXMETRICS_BENCH_WITHOUT_LIBRARY
#include <qel/messaging.h>
#include <qel/vxmetricsw.h>

#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace {

#ifndef VXMETRICS_BENCH_WITHOUT_LIBRARY
// Runs after the transport's own exit handler, which was registered later.
void CheckSpooled()
{
    if (qel::messaging::GetStats().spooled != 1) {
        std::fprintf(stderr, "vxmetrics_bench_exit: the metric was not stored in the spool at exit\n");
        _exit(3);
    }
}
#endif

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
#ifndef VXMETRICS_BENCH_WITHOUT_LIBRARY
    std::atexit(CheckSpooled);
    qel::messaging::UseTransport(argv[1]);
    const qel::CVXMetricsw metric(qel::CVXMetricsw::DOMAIN_DATABASE, u"orders", u"db1", u"rows", u"dba", 12.5, false);
    if (!metric.SendMetricsValue().succeeded) {
        return 1;
    }
#endif
    return 0;
}
