// A fault injector preloaded (LD_PRELOAD) into a program under test: makes
// chosen calls of chosen functions fail with a chosen errno, for the faults
// that nothing outside the process can produce. Plain libc and libdl, so that
// it builds for the board as well.
//
//   FAULT_INJECT  rules separated by ";", each FUNCTION:ERRNO:CALLS, where
//                 ERRNO is a number or a name from the table below and CALLS
//                 is a list of 1-based call numbers and ranges, "2,5-7,9-"
//                 ("9-": from the 9th call on)
//   FAULT_RAISE   rules of the same form, FUNCTION:SIGNAL:CALLS, where
//                 SIGNAL is a number (2: SIGINT): the chosen calls raise that
//                 signal in the caller right before the real call (fork
//                 only), for a signal that comes at an instant nothing
//                 outside can hit
//   FAULT_LOG     file each intercepted call is appended to, one line when
//                 it starts and one when it returns (a blocking call shows
//                 as started):
//                   call FUNCTION N MONOTONIC_NS
//                   done FUNCTION N MONOTONIC_NS RESULT ERRNO
//
//   WAKE_DELAY    microseconds by which a ppoll that a timerfd ended returns
//                 late, as a board's timer wake-up comes late under load
//
// Intercepted: socket, bind, setsockopt, recvfrom (and its fortified form), fork,
// ppoll and timerfd_settime.
// The kernel's link events are apart from the group's socket: a netlink
// socket is counted as "netlink" (a rule for it refuses the watch), and its
// bind and its waits are neither counted nor failed, so that the numbers of
// the group's calls are what they would be without it.
// Also timerfd_settime (and its 64-bit time form on the board): every timer
// of the program counts, in the order the program sets them.
//
// A receive is the wait for a datagram and the recvfrom that takes it: the
// program polls its socket first. So a receive starts ("call recvfrom N")
// when a ppoll on a socket begins, and a receive that is to fail fails at
// once: that ppoll reports the socket readable without waiting, as the
// kernel would for a socket with an error pending.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

enum which {
	f_socket,
	f_bind,
	f_setsockopt,
	f_recvfrom,
	f_fork,
	f_netlink,
	f_timerfd_settime,
	f_count
};
const char *const names[f_count] = {"socket", "bind",    "setsockopt",     "recvfrom",
				    "fork",   "netlink", "timerfd_settime"};

struct range {
	unsigned long first, last; // last 0: no end
};

struct rule {
	int error;
	range ranges[8];
	int nranges;
};

rule rules[f_count];
rule raises[f_count]; // error: the signal
unsigned long calls[f_count];
bool parsed;
unsigned long receive_started; // the receive whose start a ppoll has recorded

const struct {
	const char *name;
	int value;
} errnos[] = {
	{"EAGAIN", EAGAIN},     {"EBADF", EBADF},   {"EINTR", EINTR},           {"EIO", EIO},
	{"EMFILE", EMFILE},     {"ENFILE", ENFILE}, {"ENOBUFS", ENOBUFS},       {"ENOMEM", ENOMEM},
	{"ENETDOWN", ENETDOWN}, {"EACCES", EACCES}, {"EADDRINUSE", EADDRINUSE},
};

int errno_value(const char *text, size_t len)
{
	for (const auto &e : errnos)
		if (strlen(e.name) == len && strncmp(e.name, text, len) == 0)
			return e.value;
	return atoi(text);
}

void parse_plan(const char *variable, rule *table)
{
	const char *plan = getenv(variable);
	if (!plan)
		return;
	char copy[1024];
	snprintf(copy, sizeof copy, "%s", plan);
	char *save = nullptr;
	for (char *r = strtok_r(copy, ";", &save); r; r = strtok_r(nullptr, ";", &save)) {
		char *colon1 = strchr(r, ':');
		char *colon2 = colon1 ? strchr(colon1 + 1, ':') : nullptr;
		if (!colon2)
			continue;
		*colon1 = '\0';
		for (int f = 0; f < f_count; f++) {
			if (strcmp(r, names[f]) != 0)
				continue;
			rule &ru = table[f];
			ru.error =
				errno_value(colon1 + 1, static_cast<size_t>(colon2 - colon1 - 1));
			char *save2 = nullptr;
			for (char *item = strtok_r(colon2 + 1, ",", &save2); item && ru.nranges < 8;
			     item = strtok_r(nullptr, ",", &save2)) {
				char *dash = strchr(item, '-');
				range g{strtoul(item, nullptr, 10), 0};
				// "9-" leaves nothing after the dash: no end
				g.last = dash ? strtoul(dash + 1, nullptr, 10) : g.first;
				ru.ranges[ru.nranges++] = g;
			}
		}
	}
}

void parse_rules()
{
	parsed = true;
	parse_plan("FAULT_INJECT", rules);
	parse_plan("FAULT_RAISE", raises);
}

bool in_plan(const rule *table, which f, unsigned long n)
{
	if (!parsed)
		parse_rules();
	const rule &ru = table[f];
	for (int i = 0; i < ru.nranges; i++) {
		const range &g = ru.ranges[i];
		if (n >= g.first && (g.last == 0 || n <= g.last))
			return true;
	}
	return false;
}

// True when call number n of f is to fail.
bool planned(which f, unsigned long n)
{
	return in_plan(rules, f, n);
}

// Raises the planned signal, if any, for the call of f that has begun.
void raise_planned(which f)
{
	if (in_plan(raises, f, calls[f])) {
		int saved = errno;
		raise(raises[f].error);
		errno = saved;
	}
}

bool inject(which f)
{
	unsigned long n = ++calls[f];
	if (!planned(f, n))
		return false;
	errno = rules[f].error;
	return true;
}

void append(const char *line, size_t len)
{
	const char *path = getenv("FAULT_LOG");
	if (!path)
		return;
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (write(fd, line, len) < 0) {
		// nothing to be done: the log only observes
	}
	close(fd);
}

long long now_ns()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Counts the call and records its start; true with errno set when this one
// is to fail.
bool enter(which f)
{
	int saved = errno;
	bool fails = inject(f);
	int error = errno;
	// A receive whose wait was recorded has started already.
	if (f != f_recvfrom || receive_started != calls[f]) {
		char line[128];
		int len = snprintf(line, sizeof line, "call %s %lu %lld\n", names[f], calls[f],
				   now_ns());
		append(line, static_cast<size_t>(len));
	}
	errno = fails ? error : saved;
	return fails;
}

bool is_netlink(int fd)
{
	sockaddr address{};
	socklen_t size = sizeof address;
	return getsockname(fd, &address, &size) == 0 && address.sa_family == AF_NETLINK;
}

// A socket that a receive can wait on: not the link events'.
bool is_socket(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && !is_netlink(fd);
}

// The receive part of a ppoll: records the start of the next receive when
// the wait includes a socket, and answers at once, with the socket readable,
// when that receive is to fail. Returns -1 to let the real ppoll wait.
int receive_wait(pollfd *fds, nfds_t n)
{
	int saved = errno;
	nfds_t sock = n;
	for (nfds_t i = 0; i < n && sock == n; i++)
		if ((fds[i].events & POLLIN) && is_socket(fds[i].fd))
			sock = i;
	errno = saved;
	if (sock == n)
		return -1;
	unsigned long next = calls[f_recvfrom] + 1;
	if (receive_started != next) {
		receive_started = next;
		char line[128];
		int len = snprintf(line, sizeof line, "call recvfrom %lu %lld\n", next, now_ns());
		append(line, static_cast<size_t>(len));
	}
	if (!planned(f_recvfrom, next))
		return -1;
	for (nfds_t i = 0; i < n; i++)
		fds[i].revents = i == sock ? POLLIN : 0;
	return 1;
}

bool is_timer(int fd)
{
	char link[32];
	char target[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t len = readlink(link, target, sizeof target - 1);
	if (len < 0)
		return false;
	target[len] = '\0';
	return strcmp(target, "anon_inode:[timerfd]") == 0;
}

// After the real ppoll: holds its return back when a timer ended it.
void delay_wake_up(const pollfd *fds, nfds_t n, int ready)
{
	const char *text = getenv("WAKE_DELAY");
	if (!text || ready <= 0)
		return;
	int saved = errno;
	for (nfds_t i = 0; i < n; i++) {
		if (fds[i].revents && is_timer(fds[i].fd)) {
			const long us = strtol(text, nullptr, 10);
			timespec left{us / 1000000, us % 1000000 * 1000};
			while (nanosleep(&left, &left) != 0 && errno == EINTR) {
			}
			break;
		}
	}
	errno = saved;
}

void leave(which f, long result)
{
	int saved = errno;
	char line[128];
	int len = snprintf(line, sizeof line, "done %s %lu %lld %ld %d\n", names[f], calls[f],
			   now_ns(), result, result < 0 ? saved : 0);
	append(line, static_cast<size_t>(len));
	errno = saved;
}

template <typename F>
F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
	static auto real = next<int (*)(int, int, int)>("socket");
	which f = domain == AF_NETLINK ? f_netlink : f_socket;
	int r = enter(f) ? -1 : real(domain, type, protocol);
	leave(f, r);
	return r;
}

int bind(int fd, const sockaddr *addr, socklen_t len)
{
	static auto real = next<int (*)(int, const sockaddr *, socklen_t)>("bind");
	if (addr && addr->sa_family == AF_NETLINK)
		return real(fd, addr, len);
	int r = enter(f_bind) ? -1 : real(fd, addr, len);
	leave(f_bind, r);
	return r;
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
	static auto real = next<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
	int r = enter(f_setsockopt) ? -1 : real(fd, level, name, value, len);
	leave(f_setsockopt, r);
	return r;
}

#if defined(__arm__)
// What an armel build with a 64-bit time_t calls instead of setsockopt.
int __setsockopt64(int fd, int level, int name, const void *value, socklen_t len);
int __setsockopt64(int fd, int level, int name, const void *value, socklen_t len)
{
	static auto real = next<int (*)(int, int, int, const void *, socklen_t)>("__setsockopt64");
	int r = enter(f_setsockopt) ? -1 : real(fd, level, name, value, len);
	leave(f_setsockopt, r);
	return r;
}
#endif

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *from, socklen_t *fromlen)
{
	static auto real =
		next<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
	ssize_t r = enter(f_recvfrom) ? -1 : real(fd, buf, len, flags, from, fromlen);
	leave(f_recvfrom, r);
	return r;
}

// What a build with _FORTIFY_SOURCE calls instead of recvfrom.
ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, sockaddr *from,
		       socklen_t *fromlen);
ssize_t __recvfrom_chk(int fd, void *buf, size_t len, size_t buflen, int flags, sockaddr *from,
		       socklen_t *fromlen)
{
	static auto real =
		next<ssize_t (*)(int, void *, size_t, size_t, int, sockaddr *, socklen_t *)>(
			"__recvfrom_chk");
	ssize_t r = enter(f_recvfrom) ? -1 : real(fd, buf, len, buflen, flags, from, fromlen);
	leave(f_recvfrom, r);
	return r;
}

int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
	static auto real =
		next<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)>("ppoll");
	int r = receive_wait(fds, n);
	if (r >= 0)
		return r;
	r = real(fds, n, timeout, mask);
	delay_wake_up(fds, n, r);
	return r;
}

#if defined(__arm__)
// What an armel build with a 64-bit time_t calls instead of ppoll; its
// timespec is the 64-bit one, passed through untouched.
int __ppoll64(pollfd *fds, nfds_t n, const void *timeout, const sigset_t *mask);
int __ppoll64(pollfd *fds, nfds_t n, const void *timeout, const sigset_t *mask)
{
	static auto real =
		next<int (*)(pollfd *, nfds_t, const void *, const sigset_t *)>("__ppoll64");
	int r = receive_wait(fds, n);
	if (r >= 0)
		return r;
	r = real(fds, n, timeout, mask);
	delay_wake_up(fds, n, r);
	return r;
}
#endif

pid_t fork()
{
	static auto real = next<pid_t (*)()>("fork");
	bool fails = enter(f_fork);
	if (!fails)
		raise_planned(f_fork);
	pid_t r = fails ? -1 : real();
	if (r != 0)
		leave(f_fork, r);
	return r;
}

int timerfd_settime(int fd, int flags, const itimerspec *value, itimerspec *old)
{
	static auto real =
		next<int (*)(int, int, const itimerspec *, itimerspec *)>("timerfd_settime");
	int r = enter(f_timerfd_settime) ? -1 : real(fd, flags, value, old);
	leave(f_timerfd_settime, r);
	return r;
}

#if defined(__arm__)
// What an armel build with a 64-bit time_t calls instead of timerfd_settime;
// its itimerspec is the 64-bit one, passed through untouched.
int __timerfd_settime64(int fd, int flags, const void *value, void *old);
int __timerfd_settime64(int fd, int flags, const void *value, void *old)
{
	static auto real = next<int (*)(int, int, const void *, void *)>("__timerfd_settime64");
	int r = enter(f_timerfd_settime) ? -1 : real(fd, flags, value, old);
	leave(f_timerfd_settime, r);
	return r;
}
#endif

} // extern "C"
