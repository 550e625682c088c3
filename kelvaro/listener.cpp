// The trigger listener: join the group, wait for datagrams, fire on the
// cookie, at once or, with `schedule`, at the time the datagram names.
//
// Waiting without a race: SIGINT stays blocked everywhere but inside the one
// ppoll below, which waits for the socket, for the timer of the earliest
// pending trigger, for the end of a back-off pause, for the end of the
// interval of a held-back refusal record, or for a link event of
// the group's interface (link_watch.cpp), and lets SIGINT in
// atomically. A SIGINT that lands after the flag test is therefore delivered
// as the wait begins and ends it at once; one that lands during a pulse waits
// until the line is released, so the 100 ms are never cut short.
#include "kelvaro.h"
#include "link_watch.h"
#include "margin.h"
#include "report.h"
#include "verdict.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/filter.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

namespace {

// A timer wakes the daemon this long before a fire time, and it spins on the
// clock for the rest: waking a halted CPU takes longer than the spread that
// cameras on one bridge should have. Learned from the board's own wake-ups
// (margin.h).
int64_t wake_margin_ns = margin_initial_ns;
wake_window wake_ups;
int64_t woke_late_ns = -1; // the last timer wake-up's lateness, not yet learned; -1: none
int64_t margin_logged_ns = margin_initial_ns;
int64_t margin_logged_at; // CLOCK_MONOTONIC; 0: never
// The last stretch of a spin tests nothing but the clock.
constexpr int64_t spin_quiet_ns = 20000;

uint8_t buffer[packet_size];
sockaddr_in from;
// Copying out the sender's address costs a tenth of a receive; only the
// per-datagram lines, the allow list and the reports look at it.
bool want_sender;
sigset_t wait_mask; // the signal mask inside the wait: SIGINT let in

// Scheduled triggers, earliest first; a timer on CLOCK_REALTIME, so that a
// step of the system clock moves them with it.
pending_trigger pending[max_pending];
size_t pending_count;
int timer_fd = -1;
int64_t timer_expiry; // what the timer is set to; 0: not set, or expired
refusal_limit refusals;
// A refusal count that no later refusal reports is logged when this fires.
int flush_fd = -1;
bool flush_armed;
// With `key`: when this run began receiving; nothing signed before it is
// taken, since the tags accepted before a restart are gone.
int64_t run_start = INT64_MIN;
int group_sock = -1; // the socket that reports go out from

timespec to_timespec(int64_t ns)
{
	return timespec{static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

// At debug level 0 or below a datagram without a cookie leaves no trace at
// all, so the kernel may drop it before it is queued: a flood of foreign
// datagrams then costs the daemon nothing and cannot fill the queue ahead
// of a trigger. The filter sees the UDP header first; the cookie is the
// 32-bit word after it, most significant byte first, as packet_cookie reads
// it. Without the filter (a kernel that refuses it) the receive loop drops
// the same datagrams itself, so a failure here is not an error.
void attach_cookie_filter(int sock)
{
	// The payload, then each group: one comparison each.
	uint32_t cookies[1 + max_groups];
	size_t n = 0;
	cookies[n++] = static_cast<uint32_t>(kelvaroconfig.payload);
	for (int32_t i = 0; i < kelvaroconfig.group_count; i++)
		cookies[n++] = kelvaroconfig.groups[i];
	// With a key, a datagram too short for the tag is silent as well.
	const uint32_t min_size = key_state() ? tag_end : 4;
	sock_filter code[3 + 1 + max_groups + 2];
	size_t pc = 0;
	const auto keep = static_cast<uint8_t>(n + 3); // the index of the keep
	code[pc++] = BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0);
	// header and data, else to the drop
	code[pc++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 8 + min_size, 0,
			      static_cast<uint8_t>(keep + 1 - 2));
	code[pc++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8);
	for (size_t i = 0; i < n; i++) {
		const auto to_keep = static_cast<uint8_t>(keep - (pc + 1));
		code[pc] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cookies[i], to_keep,
				    static_cast<uint8_t>(i + 1 == n ? 1 : 0));
		pc++;
	}
	code[pc++] = BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF); // keep it whole
	code[pc++] = BPF_STMT(BPF_RET | BPF_K, 0);          // drop it
	sock_fprog program{static_cast<unsigned short>(pc), code};
	setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

int open_group_socket()
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		int err = errno;
		log_error("Unable to open IP socket: errno = %d\n", err);
		exitif(1, "Unable to open IP socket: errno = %d", err);
	}

	// Before the bind, so that no foreign datagram slips through.
	if (kelvaroconfig.debug_level <= 0)
		attach_cookie_filter(sock);
	// Only the configured group, and unicast to the board: by default the
	// kernel hands the socket every group joined on the host for its port,
	// 224.0.0.1 among them. Before the bind, so that none is ever queued.
	const int off = 0;
	if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0) {
		int err = errno;
		log_debug(1, "Unable to keep other groups off the socket: %s\n", strerror(err));
	}
	// With a key, freshness is judged by the datagram's arrival, so that
	// triggers queued behind pulses do not go stale while they wait.
	if (key_state()) {
		const int on = 1;
		if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
			int err = errno;
			log_debug(1, "Unable to have the arrival of datagrams stamped: %s\n",
				  strerror(err));
		}
	}

	sockaddr_in local;
	memset(&local, 0, sizeof local);
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(static_cast<uint16_t>(kelvaroconfig.port));
	if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
		int err = errno;
		log_error("Unable to bind socket: errno = %d\n", err);
		exitif(1, "Unable to bind socket: errno = %d", err);
	}

	// ip_mreqn starts with the two addresses of ip_mreq; the kernel reads the
	// index only when given the longer record, which is used only for a name.
	ip_mreqn request;
	memset(&request, 0, sizeof request);
	// Not checked here: a text that does not parse leaves 0.0.0.0, which the
	// join below refuses with its own message.
	int parsed = inet_aton(kelvaroconfig.address, &request.imr_multiaddr);
	request.imr_address = kelvaroconfig.interface_address;
	request.imr_ifindex = kelvaroconfig.interface_index;
	socklen_t request_size = request.imr_ifindex ? sizeof(ip_mreqn) : sizeof(ip_mreq);
	log_debug(1, "Setting socket option to add multicast membership [%d]: {%s} / 0x%X\n",
		  parsed, kelvaroconfig.address, request.imr_multiaddr.s_addr);
	if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, request_size) < 0) {
		int err = errno;
		log_error("Could not set socket option to multicast: errno = %d\n", err);
		exitif(1, "Could not set socket option to multicast: errno = %d", err);
	}

	return sock;
}

[[noreturn]] void stop()
{
	if (pending_count > 0)
		log_debug(1, "Dropping %zu pending scheduled triggers\n", pending_count);
	clean_exit(2);
}

// SIGINT is blocked outside the wait, so one sent during a pulse or the
// work around it is still pending, and the wait would report a datagram or
// a timer ahead of it: no pulse may begin after it.
void stop_if_interrupted()
{
	sigset_t held;
	if (interrupt_pending || (sigpending(&held) == 0 && sigismember(&held, SIGINT) == 1))
		stop();
}

int make_timer(clockid_t clock)
{
	int fd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		log_error("Unable to create a timer: errno = %d\n", err);
		exitif(1, "Unable to create a timer: errno = %d", err);
	}
	return fd;
}

// What a report of a fired trigger says of it.
struct fired_trigger {
	uint32_t cookie;
	uint64_t carried; // the fire time as carried, 0: none
	bool late;        // its time had passed before the pulse could begin
	sockaddr_in source;
};

void fire(const fired_trigger &trigger)
{
	// The edge first: the report is made only once the line is released.
	bool ok = true;
	if (kelvaroconfig.test_mode)
		pulse_edge_ns = kelvaroconfig.report ? clock_ns(CLOCK_REALTIME) : 0;
	else
		ok = line_pulse();
	// A failed pulse has logged its error in place of this line.
	if (ok)
		log_notice("Camera triggered due to received multicast packet\n");
	if (!kelvaroconfig.report)
		return;
	if (!ok) {
		send_report(group_sock, trigger.source, trigger.cookie, trigger.carried,
			    outcome_failed, detail_failed, clock_ns(CLOCK_REALTIME));
		return;
	}
	const uint8_t detail = trigger.carried == 0 ? detail_at_once
			       : trigger.late       ? detail_late
						    : detail_on_time;
	send_report(group_sock, trigger.source, trigger.cookie, trigger.carried, outcome_fired,
		    detail, pulse_edge_ns);
}

// Same times keep their order of arrival.
void add_pending(int64_t when, uint32_t cookie, const sockaddr_in &source)
{
	size_t i = pending_count++;
	for (; i > 0 && pending[i - 1].when > when; i--)
		pending[i] = pending[i - 1];
	pending[i] = pending_trigger{when, cookie, source};
}

void drop_first_pending()
{
	pending_count--;
	memmove(pending, pending + 1, pending_count * sizeof pending[0]);
}

// Fires every pending trigger whose time has come, earliest first, and
// returns once the next one lies further off than the wake-up margin.
void fire_due()
{
	while (pending_count > 0) {
		const int64_t when = pending[0].when;
		int64_t now = clock_ns(CLOCK_REALTIME);
		if (when - now > wake_margin_ns)
			return;
		stop_if_interrupted();
		const bool late = now > when;
		if (late) {
			// It fell due during a pulse, or the wake-up came late.
			log_debug(1, "Scheduled trigger is %lld us late\n",
				  static_cast<long long>((now - when) / 1000));
		} else {
			if (!kelvaroconfig.test_mode)
				line_arm();
			while (now < when) {
				// A clock stepped back while spinning: wait for the timer again.
				if (when - now > 2 * wake_margin_ns)
					return;
				// A long spin must not hold back a SIGINT; the armed file is
				// closed unwritten with the process.
				if (when - now > spin_quiet_ns)
					stop_if_interrupted();
				now = clock_ns(CLOCK_REALTIME);
			}
		}
		const fired_trigger trigger{pending[0].cookie, static_cast<uint64_t>(when), late,
					    pending[0].source};
		drop_first_pending();
		fire(trigger);
	}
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

// The interval has ended with refusals that no record has counted: the
// last of them is logged now, with the count of the others.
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

// With a key: the datagram and the kernel's time of its arrival, which
// judges its freshness; 0 when the kernel gave none.
ssize_t receive_stamped(int sock, int64_t *arrival)
{
	iovec data{buffer, sizeof buffer};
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
	const ssize_t got = recvmsg(sock, &message, MSG_DONTWAIT);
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
	ssize_t got = auth ? receive_stamped(sock, &arrival)
			   : recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT,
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
	// The clock is read only where a fire time can be.
	const int64_t now = arrival != 0                            ? arrival
			    : kelvaroconfig.schedule_ms > 0 || auth ? clock_ns(CLOCK_REALTIME)
								    : 0;
	const decision_input in{now,
				pending,
				pending_count,
				auth,
				run_start,
				auth ? clock_ns(CLOCK_MONOTONIC) : INT64_MIN,
				clock_is_synchronised};
	decision_output out{0, 0, 0};
	const trigger_verdict verdict =
		decide_datagram(buffer, static_cast<size_t>(got), from.sin_addr, in, &out);
	switch (verdict) {
	case verdict_fire:
		stop_if_interrupted();
		fire(fired_trigger{out.cookie, out.carried, out.carried != 0, from});
		break;
	case verdict_schedule:
		add_pending(out.fire_time, out.cookie, from);
		if (kelvaroconfig.report)
			send_report(sock, from, out.cookie, out.carried, outcome_accepted,
				    detail_new, 0);
		break;
	case verdict_duplicate:
		if (kelvaroconfig.report)
			send_report(sock, from, out.cookie, out.carried, outcome_accepted,
				    detail_duplicate, 0);
		break;
	case verdict_ignore:
		break;
	default: {
		const int64_t mono = clock_ns(CLOCK_MONOTONIC);
		refuse(verdict, out.fire_time, now, mono);
		if (kelvaroconfig.report && refusal_report_due(mono))
			send_report(sock, from, out.cookie, out.carried, outcome_refused,
				    refusal_detail(verdict), 0);
		break;
	}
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
	if (kelvaroconfig.schedule_ms > 0 || key_state()) {
		// The default slack of 50 us would spread the cameras by itself.
		prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
		timer_fd = make_timer(CLOCK_REALTIME);
	}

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
			stop();
		fire_due();
		learn_wake_up();
		if (sock < 0 && !pausing) {
			// Before the socket exists: whatever it receives came later.
			if (run_start == INT64_MIN && key_state())
				run_start = clock_ns(CLOCK_REALTIME);
			sock = open_group_socket();
			group_sock = sock;
			// Bound and joined: from here on a trigger waits in the queue.
			notify_ready();
			link_watch_joined();
		}

		pollfd waits[4];
		nfds_t count = 0;
		if (sock >= 0) {
			log_debug(2, "Waiting for multicast packet\n");
			waits[count++] = pollfd{sock, POLLIN, 0};
		} else {
			waits[count++] = pollfd{pause_fd, POLLIN, 0};
		}
		const bool timed = pending_count > 0;
		if (timed && !arm_timer(pending[0].when - wake_margin_ns)) {
			wait_without_timer(pending[0].when - wake_margin_ns);
			continue;
		}
		if (timed)
			waits[count++] = pollfd{timer_fd, POLLIN, 0};
		const nfds_t flush_at = count;
		if (flush_armed)
			waits[count++] = pollfd{flush_fd, POLLIN, 0};
		const nfds_t link_slot = count;
		if (link_watch_fd() >= 0)
			waits[count++] = pollfd{link_watch_fd(), POLLIN, 0};
		int ready = ppoll(waits, count, nullptr, &wait_mask);
		if (interrupt_pending)
			stop();
		if (ready <= 0)
			continue; // an interruption that the flag explains
		uint64_t expirations;
		if (timed && waits[1].revents &&
		    read(timer_fd, &expirations, sizeof expirations) > 0) {
			woke_late_ns = clock_ns(CLOCK_REALTIME) - timer_expiry;
			timer_expiry = 0;
		}
		if (flush_at < count && waits[flush_at].revents)
			flush_refusals();
		if (link_slot < count && waits[link_slot].revents)
			link_watch_event(sock);
		if (!waits[0].revents)
			continue;
		if (sock < 0) {
			if (read(pause_fd, &expirations, sizeof expirations) > 0)
				pausing = false;
		} else if (!receive(sock, &failures) && ++failures > 1) {
			// One failure keeps the socket and the triggers queued in it;
			// only a fault that repeats renews it, after a pause.
			close(sock);
			sock = -1;
			group_sock = -1;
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
