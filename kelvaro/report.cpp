// Reports: each trigger acted on is answered to its sender with what became
// of it and when the line went low, built only after the edge.
#include "report.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/timex.h>

#include "auth.h"
#include "convert.h"
#include "log.h"
#include "rate.h"
#include "settings.h"

namespace {

// Every report that no pulse and no queue limits shares this budget.
rate_ring budget;

// The clock's state changes slowly, when a time daemon steers it: a report
// takes it as read within the last second, so that its one system call is
// its send.
struct clock_reading {
	bool valid;
	int64_t read_at; // CLOCK_MONOTONIC ns
	uint8_t state;
	uint32_t error_us;
} last_clock;

uint8_t recent_clock(uint32_t *error_us)
{
	const int64_t now = clock_ns(CLOCK_MONOTONIC);
	if (!last_clock.valid || now - last_clock.read_at >= ns_per_s) {
		last_clock.state = read_clock(&last_clock.error_us);
		last_clock.read_at = now;
		last_clock.valid = true;
	}
	*error_us = last_clock.error_us;
	return last_clock.state;
}

// An error estimate in us as a report holds it: all ones means "not known".
uint32_t error_field(long error)
{
	return error < 0 ? 0
	       : static_cast<unsigned long>(error) >= clock_error_unknown
		       ? clock_error_unknown - 1
		       : static_cast<uint32_t>(error);
}

} // namespace

uint8_t read_clock(uint32_t *error_us, uint32_t *max_error_us)
{
	timex clock{};
	const int state = adjtimex(&clock);
	if (state < 0) {
		*error_us = clock_error_unknown;
		if (max_error_us)
			*max_error_us = clock_error_unknown;
		return clock_unknown;
	}
	*error_us = error_field(clock.esterror);
	if (max_error_us)
		*max_error_us = error_field(clock.maxerror);
	return state == TIME_ERROR ? clock_unsynchronised : clock_synchronised;
}

bool clock_is_synchronised()
{
	// The reading that decides is the one the trigger's report carries.
	last_clock.state = read_clock(&last_clock.error_us);
	last_clock.read_at = clock_ns(CLOCK_MONOTONIC);
	last_clock.valid = true;
	return last_clock.state == clock_synchronised;
}

void send_report(int sock, const sockaddr_in &to, uint32_t cookie, uint64_t carried,
		 uint8_t outcome, uint8_t detail, int64_t time)
{
	report_fields fields{};
	fields.cookie = cookie;
	fields.fire_time = carried;
	fields.outcome = outcome;
	fields.detail = detail;
	fields.clock = recent_clock(&fields.clock_error_us);
	fields.time = static_cast<uint64_t>(time != 0 ? time : clock_ns(CLOCK_REALTIME));
	strncpy0(fields.name, kelvaroconfig.name, sizeof fields.name);
	trigger_auth *auth = key_state();
	uint8_t bytes[report_signed_size];
	const size_t n = build_report(fields, auth ? &auth->keyed : nullptr,
				      auth ? &auth->scratch : nullptr, bytes);
	// Never waits: a full buffer loses the report, never the next pulse.
	if (sendto(sock, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL,
		   reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
		const int err = errno;
		log_debug(1, "Unable to send a report to %s:%u: %s\n", inet_ntoa(to.sin_addr),
			  ntohs(to.sin_port), strerror(err));
	}
}

bool report_budget_due()
{
	return rate_due(&budget, clock_ns(CLOCK_MONOTONIC));
}

void announce_reports()
{
	if (kelvaroconfig.report)
		log_notice("Reports on: every trigger acted on is answered to its sender, as board "
			   "%s\n",
			   kelvaroconfig.name);
	if (kelvaroconfig.require_sync)
		log_notice("Synchronised clock required: a trigger with a fire time is refused "
			   "while the system clock is not synchronised\n");
}
