// At most 20 sends in any second: a ring of the last send times, for what
// the board sends that no pulse and no queue limits (reports, status answers).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t rate_per_s = 20;

struct rate_ring {
	int64_t sent[rate_per_s]; // CLOCK_MONOTONIC ns, oldest at next once full
	size_t next;
	size_t count;
};

// True, counting it, when one more may go out at monotonic `now`.
bool rate_due(rate_ring *ring, int64_t now);
