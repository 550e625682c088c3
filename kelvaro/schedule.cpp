// Scheduled triggers: a queue in time order, a timer on CLOCK_REALTIME (so
// that a step of the system clock moves them with it) set a learned margin
// before the earliest, and a spin on the clock for the rest, because waking
// a halted CPU takes longer than the spread that cameras on one bridge
// should have.
#include "schedule.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

#include "auth.h"
#include "counts.h"
#include "lifecycle.h"
#include "line.h"
#include "log.h"
#include "margin.h"
#include "report.h"
#include "settings.h"

namespace {

int64_t wake_margin_ns = margin_initial_ns;
wake_window wake_ups;
int64_t woke_late_ns = -1; // the last timer wake-up's lateness, not yet learned; -1: none
int64_t margin_logged_ns = margin_initial_ns;
int64_t margin_logged_at; // CLOCK_MONOTONIC; 0: never
// The last stretch of a spin tests nothing but the clock.
constexpr int64_t spin_quiet_ns = 20000;

pending_trigger pending[max_pending];
size_t pending_count;

// The triggers with a fire time fired in the last 2 s, oldest first, and
// what their reports said, to answer a copy that comes after the fire.
// Pulses take 100 ms, so 21 cover the span; only -t can fire more, and then
// the oldest is forgotten first.
constexpr size_t max_fired = 21;
constexpr int64_t fired_kept_ns = 2 * ns_per_s;
struct fired_report {
	uint8_t outcome;
	uint8_t detail;
	int64_t time;
};
fired_record fired[max_fired];
fired_report fired_reports[max_fired];
size_t fired_count;

void drop_fired(size_t n)
{
	fired_count -= n;
	memmove(fired, fired + n, fired_count * sizeof fired[0]);
	memmove(fired_reports, fired_reports + n, fired_count * sizeof fired_reports[0]);
}

void remember_fired(uint32_t cookie, uint64_t carried, const fired_report &report)
{
	if (fired_count == max_fired)
		drop_fired(1);
	const int64_t when = carried > INT64_MAX ? INT64_MAX : static_cast<int64_t>(carried);
	fired[fired_count] = fired_record{when, cookie};
	fired_reports[fired_count++] = report;
}
int timer_fd = -1;
int64_t timer_expiry; // what the timer is set to; 0: not set, or expired

void drop_first_pending()
{
	pending_count--;
	memmove(pending, pending + 1, pending_count * sizeof pending[0]);
}

// After the due triggers have fired, so that a margin changed by this
// wake-up neither postpones them nor delays them with a log line.
void learn_wake_up()
{
	if (woke_late_ns < 0)
		return;
	margin_record(&wake_ups, woke_late_ns);
	woke_late_ns = -1;
	wake_margin_ns = margin_of(wake_ups);
	if (!margin_moved(margin_logged_ns, wake_margin_ns))
		return;
	const int64_t now = clock_ns(CLOCK_MONOTONIC);
	if (margin_logged_at != 0 && now - margin_logged_at < ns_per_s)
		return;
	log_debug(1, "Wake-up margin now %lld us\n", static_cast<long long>(wake_margin_ns / 1000));
	margin_logged_ns = wake_margin_ns;
	margin_logged_at = now;
}

// The timer of the earliest pending trigger; false when it could not be set.
bool arm_timer(int64_t expiry)
{
	if (expiry == timer_expiry)
		return true;
	itimerspec setting{};
	setting.it_value = to_timespec(expiry);
	if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &setting, nullptr) < 0) {
		int err = errno;
		log_error("Unable to set the timer of a scheduled trigger: %s\n", strerror(err));
		timer_expiry = 0;
		return false;
	}
	timer_expiry = expiry;
	return true;
}

// Without a timer the trigger is not lost: it is waited for here, SIGINT
// still let in, and fired by fire_due as usual.
void wait_without_timer(int64_t until)
{
	sigset_t sigint_only;
	sigemptyset(&sigint_only);
	sigaddset(&sigint_only, SIGINT);
	for (int64_t left = until - clock_ns(CLOCK_REALTIME); left > 0;
	     left = until - clock_ns(CLOCK_REALTIME)) {
		const timespec wait = to_timespec(left);
		if (sigtimedwait(&sigint_only, nullptr, &wait) == SIGINT) {
			interrupt_pending = 1;
			return;
		}
	}
}

} // namespace

void schedule_start()
{
	// The default slack of 50 us would spread the cameras by itself.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	timer_fd = make_timer(CLOCK_REALTIME);
}

const pending_trigger *schedule_pending()
{
	return pending;
}

size_t schedule_count()
{
	return pending_count;
}

void schedule_add(int64_t when, uint32_t cookie, const sockaddr_in &source)
{
	size_t i = pending_count++;
	for (; i > 0 && pending[i - 1].when > when; i--)
		pending[i] = pending[i - 1];
	pending[i] = pending_trigger{when, cookie, source};
}

int schedule_timer()
{
	if (pending_count == 0)
		return -1;
	const int64_t expiry = pending[0].when - wake_margin_ns;
	if (!arm_timer(expiry)) {
		wait_without_timer(expiry);
		return -2;
	}
	return timer_fd;
}

int64_t schedule_margin_ns()
{
	return timer_fd >= 0 ? wake_margin_ns : 0;
}

void schedule_woke()
{
	uint64_t expirations;
	if (read(timer_fd, &expirations, sizeof expirations) > 0) {
		woke_late_ns = clock_ns(CLOCK_REALTIME) - timer_expiry;
		timer_expiry = 0;
	}
}

void fire_trigger(int sock, const fired_trigger &trigger)
{
	// The edge first: the report is made only once the line is released.
	bool ok = true;
	if (kelvaroconfig.test_mode)
		pulse_edge_ns =
			kelvaroconfig.report || kelvaroconfig.status ? clock_ns(CLOCK_REALTIME) : 0;
	else
		ok = line_pulse();
	// A failed pulse has logged its error in place of this line.
	if (ok) {
		log_notice("Camera triggered due to received multicast packet\n");
		count_fired(pulse_edge_ns);
	} else {
		count_failed();
	}
	const uint8_t detail = trigger.carried == 0 ? detail_at_once
			       : trigger.late       ? detail_late
						    : detail_on_time;
	const fired_report report =
		ok ? fired_report{outcome_fired, detail, pulse_edge_ns}
		   : fired_report{outcome_failed, detail_failed, clock_ns(CLOCK_REALTIME)};
	if (trigger.carried != 0)
		remember_fired(trigger.cookie, trigger.carried, report);
	// With -t no pulse limits how many reports go out.
	if (!kelvaroconfig.report || (kelvaroconfig.test_mode && !report_budget_due()))
		return;
	send_report(sock, trigger.source, trigger.cookie, trigger.carried, report.outcome,
		    report.detail, report.time);
}

const fired_record *schedule_fired(int64_t now, size_t *count)
{
	size_t old = 0;
	while (old < fired_count && now - fired[old].when > fired_kept_ns)
		old++;
	drop_fired(old);
	*count = fired_count;
	return fired;
}

void answer_fired_copy(int sock, const sockaddr_in &to, uint32_t cookie, uint64_t carried)
{
	const int64_t when = carried > INT64_MAX ? INT64_MAX : static_cast<int64_t>(carried);
	for (size_t i = 0; i < fired_count; i++) {
		if (fired[i].when != when || fired[i].cookie != cookie)
			continue;
		if (kelvaroconfig.report && report_budget_due())
			send_report(sock, to, cookie, carried, fired_reports[i].outcome,
				    fired_reports[i].detail, fired_reports[i].time);
		return;
	}
}

void fire_due(int sock)
{
	while (pending_count > 0) {
		const int64_t when = pending[0].when;
		int64_t now = clock_ns(CLOCK_REALTIME);
		if (when - now > wake_margin_ns)
			break;
		stop_if_interrupted();
		const bool late = now > when;
		if (late) {
			// It fell due during a pulse, or the wake-up came late.
			log_debug(1, "Scheduled trigger is %lld us late\n",
				  static_cast<long long>((now - when) / 1000));
		} else {
			if (!kelvaroconfig.test_mode)
				line_arm();
			bool stepped_back = false;
			while (now < when) {
				// A clock stepped back while spinning: wait for the timer again.
				if (when - now > 2 * wake_margin_ns) {
					stepped_back = true;
					break;
				}
				// A long spin must not hold back a SIGINT; the armed file is
				// closed unwritten with the process.
				if (when - now > spin_quiet_ns)
					stop_if_interrupted();
				now = clock_ns(CLOCK_REALTIME);
			}
			if (stepped_back)
				break;
			// The quiet stretch tested only the clock: one that came in it
			// is caught here, a system call before the edge.
			stop_if_interrupted();
		}
		const fired_trigger trigger{pending[0].cookie, static_cast<uint64_t>(when), late,
					    pending[0].source};
		drop_first_pending();
		fire_trigger(sock, trigger);
	}
	learn_wake_up();
}

void stop_with_pending()
{
	if (pending_count > 0)
		log_debug(1, "Dropping %zu pending scheduled triggers\n", pending_count);
	clean_exit(2);
}

void stop_if_interrupted()
{
	sigset_t held;
	if (interrupt_pending || (sigpending(&held) == 0 && sigismember(&held, SIGINT) == 1))
		stop_with_pending();
}

void announce_schedule()
{
	if (kelvaroconfig.schedule_ms > 0)
		log_notice("Scheduled triggers on: a fire time may lie up to %d ms ahead\n",
			   kelvaroconfig.schedule_ms);
	// The file is named, never what it holds.
	if (key_state())
		log_notice("Authenticated triggers on: a trigger needs the tag of the key in %s "
			   "and a fire time from %d ms in the past to %d ms ahead\n",
			   kelvaroconfig.key_file, fresh_past_ms,
			   kelvaroconfig.schedule_ms > 0 ? kelvaroconfig.schedule_ms
							 : default_ahead_ms);
	// Cameras on other boards fire together only if the clocks agree; a
	// clock that nothing synchronises is worth a word, and changes nothing.
	timex clock{};
	int state = adjtimex(&clock);
	if (state == TIME_ERROR)
		log_notice("The system clock is not synchronised: scheduled triggers fire on this "
			   "board's own time\n");
	else if (state < 0) // a system-call filter, as systemd's ProtectClock= installs
		log_debug(1, "Cannot tell whether the system clock is synchronised: %s\n",
			  strerror(errno));
}
