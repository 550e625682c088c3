// The trigger listener: the socket's life and the one event loop. Open the
// group's socket, wait, receive, and act on what the decision says of each
// datagram: fire at once, queue it for its time, or refuse it.
//
// Waiting without a race: SIGINT stays blocked everywhere but inside the one
// ppoll below, which waits for the socket, for the timer of the earliest
// pending trigger, for the end of a back-off pause, for the end of the
// interval of a held-back refusal record, or for a link event of the
// group's interface (link_watch.cpp), and lets SIGINT in atomically. A
// SIGINT that lands after the flag test is therefore delivered as the wait
// begins and ends it at once; one that lands during a pulse waits until the
// line is released, so the 100 ms are never cut short.
#include "listener.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "auth.h"
#include "convert.h"
#include "counts.h"
#include "group_socket.h"
#include "lifecycle.h"
#include "link_watch.h"
#include "log.h"
#include "notify.h"
#include "refusals.h"
#include "report.h"
#include "schedule.h"
#include "settings.h"
#include "status.h"
#include "verdict.h"

namespace {

// Room for a status query; without `status` a receive keeps packet_size bytes.
uint8_t buffer[status_signed_size];
size_t receive_size = packet_size;
// With `status`: a receive says a datagram's whole length, for the query's exact size.
int receive_flags = MSG_DONTWAIT;
sockaddr_in from;
// Copying out the sender's address costs a tenth of a receive; only the
// per-datagram lines, the allow list and the reports look at it.
bool want_sender;
sigset_t wait_mask; // the signal mask inside the wait: SIGINT let in
// A received trigger fired since the last wait; and whether a SIGINT was
// looked for after it, just before the current wait began.
bool pulsed;
bool checked_before_wait;

// With `key`: when this run began receiving; nothing signed before it is
// taken, since the tags accepted before a restart are gone.
int64_t run_start = INT64_MIN;

// With a key or `status`: the datagram and the kernel's time of its arrival,
// which judges a signed trigger's freshness and is a status answer's t2; 0
// when the kernel gave none.
ssize_t receive_stamped(int sock, int64_t *arrival)
{
	iovec data{buffer, receive_size};
	// Room for the 32-bit stamp too: where the kernel (or qemu-user) lacks the
	// 64-bit one, a 64-bit time_t glibc appends its own after the 32-bit one,
	// and drops it when there is no room.
	alignas(cmsghdr)
		uint8_t control[CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(2 * sizeof(int32_t))];
	msghdr message{};
	message.msg_name = &from;
	message.msg_namelen = sizeof from;
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	const ssize_t got = recvmsg(sock, &message, receive_flags);
	*arrival = 0;
	if (got < 0)
		return got;
	for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
		    c->cmsg_len == CMSG_LEN(sizeof(timeval))) {
			timeval stamp;
			memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
			*arrival = static_cast<int64_t>(stamp.tv_sec) * ns_per_s +
				   static_cast<int64_t>(stamp.tv_usec) * 1000;
		}
	}
	return got;
}

// One datagram from the socket; false when the receive failed.
bool receive(int sock, unsigned *failures)
{
	trigger_auth *auth = key_state();
	int64_t arrival = 0;
	socklen_t from_size = sizeof from;
	ssize_t got =
		auth || kelvaroconfig.status
			? receive_stamped(sock, &arrival)
			: recvfrom(sock, buffer, receive_size, receive_flags,
				   want_sender ? reinterpret_cast<sockaddr *>(&from) : nullptr,
				   want_sender ? &from_size : nullptr);
	if (got < 0) {
		// Readiness without a datagram (one with a bad checksum) is no fault.
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
			return true;
		int err = errno;
		perror("recvfrom returned failure code");
		log_error("recvfrom returned failure code: %s\n", strerror(err));
		return false;
	}
	if (*failures > 1)
		notify_receiving();
	*failures = 0;
	if (kelvaroconfig.status && got >= 4 && packet_cookie(buffer) == status_query_magic) {
		if (decide_query(buffer, static_cast<size_t>(got), from.sin_addr, auth) ==
		    query_answer)
			status_hold(buffer, from, arrival);
		return true;
	}
	// The clock is read only where a fire time can be.
	const int64_t now = arrival != 0                            ? arrival
			    : kelvaroconfig.schedule_ms > 0 || auth ? clock_ns(CLOCK_REALTIME)
								    : 0;
	size_t fired_count = 0;
	const fired_record *fired = now != 0 ? schedule_fired(now, &fired_count) : nullptr;
	const decision_input in{now,
				schedule_pending(),
				schedule_count(),
				auth,
				run_start,
				auth ? clock_ns(CLOCK_MONOTONIC) : INT64_MIN,
				clock_is_synchronised,
				fired,
				fired_count};
	decision_output out{0, 0, 0};
	const trigger_verdict verdict =
		decide_datagram(buffer, static_cast<size_t>(got), from.sin_addr, in, &out);
	switch (verdict) {
	case verdict_fire:
		if (!checked_before_wait)
			stop_if_interrupted();
		fire_trigger(sock, fired_trigger{out.cookie, out.carried, out.carried != 0, from});
		pulsed = true;
		break;
	case verdict_schedule:
		schedule_add(out.fire_time, out.cookie, from);
		if (kelvaroconfig.report)
			send_report(sock, from, out.cookie, out.carried, outcome_accepted,
				    detail_new, 0);
		break;
	case verdict_duplicate:
		count_duplicate();
		if (kelvaroconfig.report && report_budget_due())
			send_report(sock, from, out.cookie, out.carried, outcome_accepted,
				    detail_duplicate, 0);
		break;
	case verdict_fired_copy:
		answer_fired_copy(sock, from, out.cookie, out.carried);
		break;
	case verdict_ignore:
		break;
	default:
		count_refused();
		refuse(verdict, out.fire_time, now, clock_ns(CLOCK_MONOTONIC));
		if (kelvaroconfig.report && report_budget_due())
			send_report(sock, from, out.cookie, out.carried, outcome_refused,
				    refusal_detail(verdict), 0);
		break;
	}
	return true;
}

// A fault that persists must neither spin nor flood the log: 10 ms after
// the second failure in a row, doubling up to 1 s.
int64_t back_off_ns(unsigned failures)
{
	unsigned shift = failures - 2 < 7 ? failures - 2 : 7;
	int64_t ms = int64_t{10} << shift;
	return (ms > 1000 ? 1000 : ms) * ns_per_ms;
}

} // namespace

void run_listener()
{
	// SIGINT has been blocked since start-up; only the wait below lets it in.
	sigset_t sigint_only;
	sigemptyset(&sigint_only);
	sigaddset(&sigint_only, SIGINT);
	sigprocmask(SIG_BLOCK, &sigint_only, &wait_mask);
	sigdelset(&wait_mask, SIGINT);
	// A SIGINT held back during start-up is acted upon at the first test.
	sigset_t held;
	if (sigpending(&held) == 0 && sigismember(&held, SIGINT))
		interrupt_pending = 1;

	want_sender = kelvaroconfig.debug_level > 1 || kelvaroconfig.allow_count != 0 ||
		      kelvaroconfig.report;
	if (kelvaroconfig.status) {
		receive_size = sizeof buffer;
		receive_flags = MSG_DONTWAIT | MSG_TRUNC;
		status_start();
	}
	if (kelvaroconfig.schedule_ms > 0 || key_state())
		schedule_start();

	// ppoll is never given a timeout: Debian 12's armel glibc sends a
	// fortified ppoll of a 64-bit time_t build to the 32-bit entry point,
	// which would misread it. Timers carry every timeout instead; the pause
	// is a monotonic one, so that a step of the clock cannot stretch it.
	int pause_fd = -1;
	bool pausing = false;
	int sock = -1;
	unsigned failures = 0;
	for (;;) {
		if (interrupt_pending)
			stop_with_pending();
		fire_due(sock);
		status_send(sock);
		if (sock < 0 && !pausing) {
			// Before the socket exists: whatever it receives came later.
			if (run_start == INT64_MIN && key_state())
				run_start = clock_ns(CLOCK_REALTIME);
			// While the group's interface is gone, or not there yet, the
			// socket is bound only: the link watch joins it once it is.
			const bool join = !link_watch_missing();
			sock = open_group_socket(join, link_watch_join_index());
			// Bound and joined: from here on a trigger waits in the queue.
			if (join)
				notify_ready();
			link_watch_opened(sock, join);
		}

		pollfd waits[4];
		nfds_t count = 0;
		if (sock >= 0) {
			log_debug(2, "Waiting for multicast packet\n");
			waits[count++] = pollfd{sock, POLLIN, 0};
		} else {
			waits[count++] = pollfd{pause_fd, POLLIN, 0};
		}
		const int timer = schedule_timer();
		if (timer == -2)
			continue; // waited without a timer: the due trigger fires next
		const nfds_t timer_at = count;
		if (timer >= 0)
			waits[count++] = pollfd{timer, POLLIN, 0};
		const nfds_t flush_at = count;
		const bool flushing = refusal_flush_fd() >= 0;
		if (flushing)
			waits[count++] = pollfd{refusal_flush_fd(), POLLIN, 0};
		const nfds_t link_at = count;
		const bool watching = link_watch_fd() >= 0;
		if (watching)
			waits[count++] = pollfd{link_watch_fd(), POLLIN, 0};
		// A SIGINT that came during a pulse is still pending, and a datagram
		// queued meanwhile would end the wait ahead of it. So it is looked for
		// here, after the pulse rather than before the next one, and a trigger
		// that finds the daemon waiting goes to its pulse without that system
		// call; after a wait that followed anything else the pulse looks.
		checked_before_wait = pulsed;
		if (pulsed)
			stop_if_interrupted();
		pulsed = false;
		int ready = ppoll(waits, count, nullptr, &wait_mask);
		if (interrupt_pending)
			stop_with_pending();
		if (ready <= 0)
			continue; // an interruption that the flag explains
		if (timer >= 0 && waits[timer_at].revents)
			schedule_woke();
		if (flushing && waits[flush_at].revents)
			flush_refusals();
		if (watching && waits[link_at].revents)
			link_watch_event(sock);
		if (!waits[0].revents)
			continue;
		if (sock < 0) {
			uint64_t expirations;
			if (read(pause_fd, &expirations, sizeof expirations) > 0)
				pausing = false;
		} else if (!receive(sock, &failures) && ++failures > 1) {
			// One failure keeps the socket and the triggers queued in it;
			// only a fault that repeats renews it, after a pause.
			close(sock);
			sock = -1;
			if (failures == 2)
				notify_backing_off();
			if (pause_fd < 0)
				pause_fd = make_timer(CLOCK_MONOTONIC);
			itimerspec pause{};
			pause.it_value = to_timespec(back_off_ns(failures));
			timerfd_settime(pause_fd, 0, &pause, nullptr);
			pausing = true;
		}
	}
}
