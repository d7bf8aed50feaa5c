// /metrics: the instrument's gauges and counters as Prometheus text, labelled with the serial
// number. Unknown values are left out rather than written as a number nobody measured.
#ifndef KALMOD_METRICS_H
#define KALMOD_METRICS_H

#include <string>

#include "backend.h"

namespace Kalmod {

std::string metricsText(const Gauges& gauges);

}  // namespace Kalmod

#endif
