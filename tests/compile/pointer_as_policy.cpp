// Calls that give a pointer where useExceptions goes: each must fail to
// compile. CALL selects one; without it, the valid calls beside them, which
// must compile.
#include <qel/vxmetricsw.h>

using qel::CVXMetricsw;

// Only the compiler judges this body. CALL picks one branch, so one bad call is compiled at a time
// and an error can be put down to it. An undefined CALL counts as 0 in #if and lands in the #else
// branch, and so does a number above 9: a new bad call needs an #elif of its own.
void Calls()
{
    // Shared by the branches, so this line and the next must compile by themselves: an error here
    // would make each CALL fail for the wrong reason.
    const CVXMetricsw::DomainType d = CVXMetricsw::DOMAIN_DATABASE;
    const qel::CVXDateTimew when(2030, 1, 2, 0, 0, 0, 0);
#if CALL == 1
    // A pointer converts to bool by a standard conversion, so a plain bool parameter would take
    // this host text as true without a word.
    CVXMetricsw m(d, u"orders", u"db1", u"rows", u"dba", 12.5, u"db1.example");
#elif CALL == 2
    CVXMetricsw m(d, u"orders", u"db1", u"rows", u"dba", 12.5, u"01/02/2030 00:00:00:000", u"db1.example");
#elif CALL == 3
    CVXMetricsw m(d, u"orders", u"db1", u"rows", u"dba", u"db1.example", u"w1", 12.5, u"extra");
#elif CALL == 4
    // A narrow string this time: the refusal must hold for const char* as well as for const
    // char16_t*.
    CVXMetricsw m(d, u"orders", u"db1", u"rows", u"dba", u"db1.example", u"w1", 12.5, when, "text");
#elif CALL == 5
    CVXMetricsw m(d, u"orders", u"db1", u"rows", when, 12.5, u"dba", u"db1.example", u"w1", u"extra");
#elif CALL == 6
    // The pointer is the only argument here; its valid counterpart is the bool given to `a` below.
    CVXMetricsw m(u"orders");
#elif CALL == 7
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"01/02/2030 00:00:00:000", 12.5, u"dba", u"h",
                                   u"w1", u"extra");
#elif CALL == 8
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"dba", 12.5, u"db1.example");
#elif CALL == 9
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"dba", u"db1.example", u"w1", 12.5, u"extra");
#else
    const bool e = false;
    CVXMetricsw a(e);
    CVXMetricsw b;
    CVXMetricsw c(d, u"orders", u"db1", u"rows", u"dba", 12.5, true);
    // The value is an int here and must still convert, while a pointer in the last place must not.
    CVXMetricsw f(d, u"orders", u"db1", u"rows", u"dba", 12, e);
    CVXMetricsw g(d, u"orders", u"db1", u"rows", u"dba", 12.5, u"01/02/2030 00:00:00:000", e);
    CVXMetricsw h(d, u"orders", u"db1", u"rows", u"dba", 12.5, when, e);
    CVXMetricsw i(d, u"orders", u"db1", u"rows", u"dba", u"db1.example", u"w1", 12.5, e);
    CVXMetricsw j(d, u"orders", u"db1", u"rows", u"dba", u"db1.example", u"w1", 12.5, u"x", e);
    CVXMetricsw k(d, u"orders", u"db1", u"rows", u"dba", u"db1.example", u"w1", 12.5, when, e);
    CVXMetricsw l(d, u"orders", u"db1", u"rows", u"01/02/2030 00:00:00:000", 12.5, u"dba", u"h", u"w1", e);
    CVXMetricsw n(d, u"orders", u"db1", u"rows", when, 12.5, u"dba", u"h", u"w1", e);
    CVXMetricsw o(c);
    o = a;
    o.SetUseExceptions(true);
    o.SetUseExceptions(e);
    // Picking a member function by type allows no conversion of its parameters, so this needs a
    // SetUseExceptions that takes exactly bool and returns void.
    void (CVXMetricsw::*policy)(bool) = &CVXMetricsw::SetUseExceptions;
    (o.*policy)(false);
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"dba", 12.5, e);
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"dba", u"h", u"w1", 12.5, e);
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"dba", u"h", u"w1", 12.5, u"x", e);
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"dba", u"h", u"w1", 12.5, when, e);
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", u"x", 12.5, u"dba", u"h", u"w1", e);
    (void)CVXMetricsw::SendMetrics(d, u"orders", u"db1", u"rows", when, 12.5, u"dba", u"h", u"w1", e);
#endif
}
