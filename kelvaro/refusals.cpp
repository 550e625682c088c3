// Refused triggers, each logged at LOG_ERR, but at most once per interval:
// a record counts the refusals since the last one, and a count that no
// later refusal reports is logged on its own when the interval ends.
#include "refusals.h"

#include <cstdio>
#include <sys/timerfd.h>
#include <unistd.h>

#include "auth.h"
#include "log.h"
#include "report.h"
#include "settings.h"

namespace {

refusal_limit refusals;
// A refusal count that no later refusal reports is logged when this fires.
int flush_fd = -1;
bool flush_armed;

// The last refusal that was not logged, for the record that counts it.
struct held_refusal {
	trigger_verdict verdict;
	int64_t when;
	int64_t now;
} last_unlogged;

void log_refusal(trigger_verdict verdict, int64_t when, int64_t now, uint32_t earlier)
{
	char also[64] = "";
	if (earlier > 0)
		snprintf(also, sizeof also, " (and %u more since the last report)", earlier);
	switch (verdict) {
	case verdict_too_far:
		if (kelvaroconfig.schedule_ms > 0)
			log_error("Refused a scheduled trigger: its fire time is %lld ms ahead, "
				  "beyond the schedule limit of %d ms%s\n",
				  static_cast<long long>((when - now) / ns_per_ms),
				  kelvaroconfig.schedule_ms, also);
		else
			log_error(
				"Refused a signed trigger: its fire time is %lld ms ahead, beyond "
				"the limit of %d ms%s\n",
				static_cast<long long>((when - now) / ns_per_ms), default_ahead_ms,
				also);
		break;
	case verdict_stale:
		log_error("Refused a signed trigger: its fire time is %lld ms in the past, beyond "
			  "the limit of %d ms%s\n",
			  static_cast<long long>((now - when) / ns_per_ms), fresh_past_ms, also);
		break;
	case verdict_before_run:
		log_error("Refused a signed trigger: its fire time is earlier than the start of "
			  "this run%s\n",
			  also);
		break;
	case verdict_replayed:
		log_error("Refused a signed trigger: its tag was accepted already%s\n", also);
		break;
	case verdict_tags_full:
		log_error("Refused a signed trigger: %zu accepted tags are still fresh%s\n",
			  max_tags, also);
		break;
	case verdict_unsynced:
		log_error("Refused a trigger with a fire time: the system clock is not "
			  "synchronised%s\n",
			  also);
		break;
	default:
		log_error("Refused a scheduled trigger: %zu triggers are pending already%s\n",
			  max_pending, also);
		break;
	}
}

} // namespace

bool refusal_due(refusal_limit *limit, int64_t now, uint32_t *earlier)
{
	if (limit->reported && now - limit->last_ns < refusal_interval_ns) {
		limit->unreported++;
		return false;
	}
	*earlier = limit->unreported;
	limit->unreported = 0;
	limit->reported = true;
	limit->last_ns = now;
	return true;
}

void refuse(trigger_verdict verdict, int64_t when, int64_t now, int64_t mono)
{
	uint32_t earlier = 0;
	if (refusal_due(&refusals, mono, &earlier)) {
		log_refusal(verdict, when, now, earlier);
		return;
	}
	// Logged when the interval ends, unless a later refusal says it first.
	last_unlogged = held_refusal{verdict, when, now};
	if (flush_fd < 0)
		flush_fd = make_timer(CLOCK_MONOTONIC);
	if (!flush_armed) {
		itimerspec setting{};
		setting.it_value = to_timespec(refusals.last_ns + refusal_interval_ns);
		flush_armed = timerfd_settime(flush_fd, TFD_TIMER_ABSTIME, &setting, nullptr) == 0;
	}
}

int refusal_flush_fd()
{
	return flush_armed ? flush_fd : -1;
}

void flush_refusals()
{
	uint64_t expirations;
	if (read(flush_fd, &expirations, sizeof expirations) <= 0)
		return;
	flush_armed = false;
	uint32_t unreported = 0;
	if (refusals.unreported > 0 &&
	    refusal_due(&refusals, clock_ns(CLOCK_MONOTONIC), &unreported))
		log_refusal(last_unlogged.verdict, last_unlogged.when, last_unlogged.now,
			    unreported - 1);
}

uint8_t refusal_detail(trigger_verdict verdict)
{
	switch (verdict) {
	case verdict_too_far:
		return detail_too_far;
	case verdict_stale:
	case verdict_before_run:
		return detail_stale;
	case verdict_replayed:
		return detail_replayed;
	case verdict_tags_full:
		return detail_tags_full;
	case verdict_unsynced:
		return detail_clock;
	default:
		return detail_queue_full;
	}
}
