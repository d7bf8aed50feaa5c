// The exerciser's fixed walk through the instrument: clock, identity, counts, battery, heartbeat,
// history, configuration rewrite and power-off, announcing each step and pausing for the operator.
#ifndef KALMOTESK_SEQUENCE_H
#define KALMOTESK_SEQUENCE_H

#include "KalmoTesk.h"

// Runs the walk once on an opened driver; no failure ends it, each is printed where it occurs.
void runSequence(KalmoLab::KalmoTesk& driver);

#endif
