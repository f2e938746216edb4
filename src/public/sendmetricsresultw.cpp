/*
 * Carries the outcome of a send as a flag and an error text; a result made without arguments
 * stands for success with an empty text.
 */
#include <qel/vxmetricsw.h>

#include <utility>

namespace qel {

SendMetricsResultw::SendMetricsResultw() : succeeded(true) {}

SendMetricsResultw::SendMetricsResultw(bool succeeded, std::u16string errorMessage)
    : succeeded(succeeded), errorMessage(std::move(errorMessage))
{
}

SendMetricsResultw::SendMetricsResultw(const SendMetricsResultw& other) = default;
SendMetricsResultw& SendMetricsResultw::operator=(const SendMetricsResultw& other) = default;
SendMetricsResultw::~SendMetricsResultw() = default;

} // namespace qel
