// Scheduled triggers: the queue of those waiting for their time, the timer
// that wakes the daemon shortly before the earliest, the learned wake-up
// margin, the spin to the fire time, and the firing with its report.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "verdict.h"

// What a report of a fired trigger says of it.
struct fired_trigger {
	uint32_t cookie;
	uint64_t carried; // the fire time as carried, 0: none
	bool late;        // its time had passed before the pulse could begin
	sockaddr_in source;
};

// With `schedule` or `key`, before the loop: the timer and its minimal slack.
void schedule_start();
// The waiting triggers, earliest first, for the decision to know a copy.
const pending_trigger *schedule_pending();
size_t schedule_count();
// Queues a trigger for `when` (CLOCK_REALTIME ns); the caller has checked
// that fewer than max_pending wait. Same times keep their order of arrival.
void schedule_add(int64_t when, uint32_t cookie, const sockaddr_in &source);
// The descriptor to wait on for the earliest trigger's wake-up, or -1 when
// none waits. A timer that cannot be set is replaced by a wait here, SIGINT
// let in (see wait_mask), and then -2: the caller goes round again.
int schedule_timer();
// The wake-up margin in use; 0 without `schedule` and `key`.
int64_t schedule_margin_ns();
// When schedule_timer's descriptor is readable: notes how late the wake-up came.
void schedule_woke();
// Fires every pending trigger whose time has come, earliest first, reports
// from `sock`, then learns from the wake-up; returns once the next lies
// further off than the wake-up margin.
void fire_due(int sock);
// The pulse (or, with -t, its record) and, with `report`, its report from `sock`.
void fire_trigger(int sock, const fired_trigger &trigger);
// The triggers with a fire time that fired within 2 s of `now` (CLOCK_REALTIME
// ns), for the decision to know a copy.
const fired_record *schedule_fired(int64_t now, size_t *count);
// A copy of a trigger that has fired: with `report`, the report of its fire
// again, to `to`, within the budget of reports.
void answer_fired_copy(int sock, const sockaddr_in &to, uint32_t cookie, uint64_t carried);
// Ends with 2 after SIGINT, dropping the pending triggers (a debug line counts them).
[[noreturn]] void stop_with_pending();
// Ends as stop_with_pending when SIGINT is pending or flagged: SIGINT is
// blocked outside the wait, so one sent during a pulse would otherwise stay
// behind the next datagram or timer, and no pulse may begin after it.
void stop_if_interrupted();
// The INFO lines of the start-up summary that belong to fire times:
// scheduled triggers, authenticated triggers and the clock.
void announce_schedule();
