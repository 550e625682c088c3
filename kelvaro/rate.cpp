// The ring of send times behind the 20-a-second limits.
#include "rate.h"

#include "log.h"

bool rate_due(rate_ring *ring, int64_t now)
{
	// The oldest of the last 20 must lie a second back for a 21st.
	if (ring->count == rate_per_s && now - ring->sent[ring->next] < ns_per_s)
		return false;
	ring->sent[ring->next] = now;
	ring->next = (ring->next + 1) % rate_per_s;
	if (ring->count < rate_per_s)
		ring->count++;
	return true;
}
