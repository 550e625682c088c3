// What the daemon has done since it started, for the status answer: kept
// here, counted by the firing and the dispatch of a verdict, each count an
// increment that saturates.
#pragma once

#include <cstdint>

struct trigger_counts {
	uint32_t fired;      // pulses made (with -t, those that would have been)
	uint32_t refused;    // triggers refused, every reason
	uint32_t failed;     // pulses that failed
	uint32_t duplicates; // copies of pending triggers taken as such
	int64_t last_edge;   // CLOCK_REALTIME ns of the last pulse's low edge; 0: none
};

const trigger_counts &counts();
// A pulse made, its low edge at `edge` (CLOCK_REALTIME ns; 0 when not read).
void count_fired(int64_t edge);
void count_failed();
void count_refused();
void count_duplicate();
