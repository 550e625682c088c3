// The counts since start: increments that stop at the counters' top.
#include "counts.h"

namespace {

trigger_counts kept;

void bump(uint32_t *count)
{
	if (*count != UINT32_MAX)
		(*count)++;
}

} // namespace

const trigger_counts &counts()
{
	return kept;
}

void count_fired(int64_t edge)
{
	bump(&kept.fired);
	if (edge != 0)
		kept.last_edge = edge;
}

void count_failed()
{
	bump(&kept.failed);
}

void count_refused()
{
	bump(&kept.refused);
}

void count_duplicate()
{
	bump(&kept.duplicates);
}
