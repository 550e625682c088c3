// Refused triggers: logged at most once per interval, so that a flood cannot
// fill the log, with a count of those the records did not show.
#pragma once

#include <cstdint>

#include "verdict.h"

// The once-per-interval limit; the record counts the refusals it stands for.
struct refusal_limit {
	bool reported;       // a record has been written
	int64_t last_ns;     // when the last one was
	uint32_t unreported; // refusals since then
};
constexpr int64_t refusal_interval_ns = 1000000000;

// Counts one refusal at monotonic time `now`; true when it is to be logged,
// with *earlier set to the refusals since the last record that were not.
bool refusal_due(refusal_limit *limit, int64_t now, uint32_t *earlier);
// Logs the refusal of a trigger for `when` that arrived at `now`, or holds
// it back for the end of the interval; `mono` is CLOCK_MONOTONIC now.
void refuse(trigger_verdict verdict, int64_t when, int64_t now, int64_t mono);
// The descriptor that is readable when a held-back record is due, or -1.
int refusal_flush_fd();
// When refusal_flush_fd is readable: logs the held-back refusal with its count.
void flush_refusals();
// The report's detail for a refusal.
uint8_t refusal_detail(trigger_verdict verdict);
