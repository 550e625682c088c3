// The trigger listener: join the group, wait for datagrams, fire on the
// cookie, at once or, with `schedule`, at the time the datagram names.
//
// Waiting without a race: SIGINT stays blocked everywhere but inside the one
// ppoll below, which waits for the socket, for the timer of the earliest
// pending trigger, or for the end of a back-off pause, and lets SIGINT in
// atomically. A SIGINT that lands after the flag test is therefore delivered
// as the wait begins and ends it at once; one that lands during a pulse waits
// until the line is released, so the 100 ms are never cut short.
#include "kelvaro.h"
#include "margin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/filter.h>
#include <nettle/memops.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

namespace {

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ns_per_s = 1000000000;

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
// per-datagram lines and the allow list look at it.
bool want_sender;
sigset_t wait_mask; // the signal mask inside the wait: SIGINT let in

// Scheduled triggers, earliest first; a timer on CLOCK_REALTIME, so that a
// step of the system clock moves them with it.
int64_t pending[max_pending];
size_t pending_count;
int timer_fd = -1;
int64_t timer_expiry; // what the timer is set to; 0: not set, or expired
refusal_limit refusals;

int64_t clock_ns(clockid_t clock)
{
	timespec now;
	clock_gettime(clock, &now);
	return static_cast<int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

timespec to_timespec(int64_t ns)
{
	return timespec{static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

void log_dump(const uint8_t *data, size_t n)
{
	char pieces[17][8];
	for (size_t row = 0; row * 8 < n; row++) {
		dump_row(data, n, row, pieces);
		for (const char *piece : pieces)
			syslog(LOG_INFO, "%s", piece);
	}
}

int open_group_socket()
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		int err = errno;
		log_error("Unable to open IP socket: errno = %d\n", err);
		exitif(1, "Unable to open IP socket: errno = %d", err);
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

	// At debug level 0 or below a datagram without the cookie leaves no
	// trace at all, so the kernel may drop it before it is queued: a flood
	// of foreign datagrams then costs the daemon nothing and cannot fill
	// the queue ahead of a trigger. The filter sees the UDP header first; the cookie
	// is the 32-bit word after it, most significant byte first, as
	// packet_cookie reads it. Without the filter (a kernel that refuses it)
	// the receive loop drops the same datagrams itself, so a failure here is
	// not an error.
	if (kelvaroconfig.debug_level <= 0) {
		const uint32_t cookie = static_cast<uint32_t>(kelvaroconfig.payload);
		// With a key, a datagram too short for the tag is silent as well.
		const uint32_t min_size = key_state() ? tag_end : 4;
		sock_filter code[] = {
			BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
			BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 8 + min_size, 0, 3), // header and data
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cookie, 0, 1),
			BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF), // keep it whole
			BPF_STMT(BPF_RET | BPF_K, 0),          // drop it
		};
		sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
		setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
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

void fire()
{
	// A failed pulse has logged its error in place of this line.
	if (kelvaroconfig.test_mode || line_pulse())
		log_notice("Camera triggered due to received multicast packet\n");
}

// Same times keep their order of arrival: every datagram is its own trigger.
void add_pending(int64_t when)
{
	size_t i = pending_count++;
	for (; i > 0 && pending[i - 1] > when; i--)
		pending[i] = pending[i - 1];
	pending[i] = when;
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
		const int64_t when = pending[0];
		int64_t now = clock_ns(CLOCK_REALTIME);
		if (when - now > wake_margin_ns)
			return;
		stop_if_interrupted();
		if (now > when) {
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
		drop_first_pending();
		fire();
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

void arm_timer(int64_t expiry)
{
	if (expiry == timer_expiry)
		return;
	itimerspec setting{};
	setting.it_value = to_timespec(expiry);
	timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &setting, nullptr);
	timer_expiry = expiry;
}

void refuse(trigger_verdict verdict, int64_t when, int64_t now)
{
	uint32_t earlier = 0;
	if (!refusal_due(&refusals, clock_ns(CLOCK_MONOTONIC), &earlier))
		return;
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
	case verdict_replayed:
		log_error("Refused a signed trigger: its tag was accepted already%s\n", also);
		break;
	case verdict_tags_full:
		log_error("Refused a signed trigger: %zu accepted tags are still fresh%s\n",
			  max_tags, also);
		break;
	default:
		log_error("Refused a scheduled trigger: %zu triggers are pending already%s\n",
			  max_pending, also);
		break;
	}
}

// One datagram from the socket; false when the receive failed and the
// socket is to be renewed.
bool receive(int sock, unsigned *failures)
{
	socklen_t from_size = sizeof from;
	ssize_t got = recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT,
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
	trigger_auth *auth = key_state();
	const int64_t now = kelvaroconfig.schedule_ms > 0 || auth ? clock_ns(CLOCK_REALTIME) : 0;
	int64_t when = 0;
	const trigger_verdict verdict = handle_datagram(
		buffer, static_cast<size_t>(got), from.sin_addr, now, pending_count, &when, auth);
	switch (verdict) {
	case verdict_fire:
		stop_if_interrupted();
		fire();
		break;
	case verdict_schedule:
		add_pending(when);
		break;
	case verdict_ignore:
		break;
	default:
		refuse(verdict, when, now);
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

// With a key, after the cookie: the tag, then the fire time, which must be
// fresh, then the tag must be new. A tag is remembered only when the trigger
// is accepted, so a refused one cannot crowd out a good one.
trigger_verdict signed_verdict(const uint8_t *data, size_t n, int64_t now, size_t pending_triggers,
			       int64_t *fire_time, trigger_auth *auth)
{
	if (n < tag_end) {
		log_debug(1, "Ignoring multicast packet: no tag\n");
		return verdict_ignore;
	}
	uint8_t tag[tag_size];
	make_tag(&auth->keyed, &auth->scratch, data, tag);
	// In constant time: how far a guess matched must not show in the timing.
	if (!memeql_sec(tag, data + fire_time_end, tag_size)) {
		log_debug(1, "Ignoring multicast packet: bad tag\n");
		return verdict_ignore;
	}
	const uint64_t time = packet_fire_time(data + 4);
	log_debug(2, "Fire time in multicast packet %llu\n", static_cast<unsigned long long>(time));
	if (time == 0) {
		log_debug(1, "Ignoring multicast packet: no fire time\n");
		return verdict_ignore;
	}
	const int64_t when = time > INT64_MAX ? INT64_MAX : static_cast<int64_t>(time);
	*fire_time = when;
	const int64_t past_ns = int64_t{fresh_past_ms} * ns_per_ms;
	const int32_t ahead_ms =
		kelvaroconfig.schedule_ms > 0 ? kelvaroconfig.schedule_ms : default_ahead_ms;
	if (now - when > past_ns)
		return verdict_stale;
	if (when - now > int64_t{ahead_ms} * ns_per_ms)
		return verdict_too_far;
	if (tag_seen(&auth->accepted, tag, now))
		return verdict_replayed;
	if (when > now && pending_triggers >= max_pending)
		return verdict_queue_full;
	// Kept until the time is no longer fresh: a copy is stale from then on.
	const int64_t expiry = when > INT64_MAX - past_ns ? INT64_MAX : when + past_ns;
	if (!tag_record(&auth->accepted, tag, expiry))
		return verdict_tags_full;
	if (when <= now) {
		log_debug(1, "Scheduled trigger is %lld us late: firing at once\n",
			  static_cast<long long>((now - when) / 1000));
		return verdict_fire;
	}
	log_debug(1, "Trigger scheduled %lld us ahead, %zu pending\n",
		  static_cast<long long>((when - now) / 1000), pending_triggers + 1);
	return verdict_schedule;
}

} // namespace

void dump_row(const uint8_t *data, size_t n, size_t row, char pieces[17][8])
{
	for (size_t col = 0; col < 8; col++) {
		size_t i = row * 8 + col;
		char *hex = pieces[col];
		char *chr = pieces[8 + col];
		if (i < n) {
			uint8_t b = data[i];
			snprintf(hex, 8, "0x%02X ", b);
			chr[0] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
			chr[1] = '\0';
		} else {
			memcpy(hex, "     ", 6);
			memcpy(chr, " ", 2);
		}
	}
	memcpy(pieces[16], "\n", 2);
}

trigger_verdict handle_datagram(const uint8_t *data, size_t n, in_addr sender, int64_t now,
				size_t pending_triggers, int64_t *fire_time, trigger_auth *auth)
{
	if (n > packet_size)
		n = packet_size; // what the receive would have kept
	if (n == 0) {
		log_debug(1, "Received multicast packet with no data\n");
		return verdict_ignore;
	}
	const uint32_t cookie = static_cast<uint32_t>(kelvaroconfig.payload);
	log_debug(2, "Processing multicast packet from: %s\n", inet_ntoa(sender));
	if (kelvaroconfig.allow_count != 0 && !sender_allowed(kelvaroconfig, sender)) {
		log_debug(1, "Ignoring multicast packet from %s: sender not allowed\n",
			  inet_ntoa(sender));
		return verdict_ignore;
	}
	if (n < 4)
		return verdict_ignore;
	if (kelvaroconfig.debug_level > 1)
		log_dump(data, n);
	const uint32_t received = packet_cookie(data);
	log_debug(2, "Cookie in multicast packet 0x%X\n", received);
	if (received != cookie) {
		log_debug(1, "Ignoring multicast packet: cookies didn't match\n");
		return verdict_ignore;
	}
	if (auth)
		return signed_verdict(data, n, now, pending_triggers, fire_time, auth);
	if (kelvaroconfig.schedule_ms <= 0 || n < fire_time_end)
		return verdict_fire;

	const uint64_t time = packet_fire_time(data + 4);
	log_debug(2, "Fire time in multicast packet %llu\n", static_cast<unsigned long long>(time));
	if (time == 0)
		return verdict_fire;
	// Beyond INT64_MAX is beyond any limit as well.
	const int64_t when = time > INT64_MAX ? INT64_MAX : static_cast<int64_t>(time);
	*fire_time = when;
	if (when <= now) {
		log_debug(1, "Scheduled trigger is %lld us late: firing at once\n",
			  static_cast<long long>((now - when) / 1000));
		return verdict_fire;
	}
	if (when - now > int64_t{kelvaroconfig.schedule_ms} * ns_per_ms)
		return verdict_too_far;
	if (pending_triggers >= max_pending)
		return verdict_queue_full;
	log_debug(1, "Trigger scheduled %lld us ahead, %zu pending\n",
		  static_cast<long long>((when - now) / 1000), pending_triggers + 1);
	return verdict_schedule;
}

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

	want_sender = kelvaroconfig.debug_level > 1 || kelvaroconfig.allow_count != 0;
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
			sock = open_group_socket();
			// Bound and joined: from here on a trigger waits in the queue.
			notify_ready();
		}

		pollfd waits[2];
		nfds_t count = 0;
		if (sock >= 0) {
			log_debug(2, "Waiting for multicast packet\n");
			waits[count++] = pollfd{sock, POLLIN, 0};
		} else {
			waits[count++] = pollfd{pause_fd, POLLIN, 0};
		}
		const bool timed = pending_count > 0;
		if (timed) {
			arm_timer(pending[0] - wake_margin_ns);
			waits[count++] = pollfd{timer_fd, POLLIN, 0};
		}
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
		if (!waits[0].revents)
			continue;
		if (sock < 0) {
			if (read(pause_fd, &expirations, sizeof expirations) > 0)
				pausing = false;
		} else if (!receive(sock, &failures)) {
			close(sock);
			sock = -1;
			if (++failures > 1) {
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
}
