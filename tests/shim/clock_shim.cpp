// A clock shifter preloaded (LD_PRELOAD) into a program under test: it reads
// CLOCK_REALTIME as if its clock were set CLOCK_SHIFT_NS nanoseconds (may be
// negative) from the host's, without stepping the host's clock for everyone.
// Time namespaces shift only the monotonic clocks, hence a shim.
//
// Shifted: clock_gettime of CLOCK_REALTIME and CLOCK_REALTIME_COARSE,
// gettimeofday and time, and the kernel's receive stamps that recvmsg hands
// over (SCM_TIMESTAMP and SCM_TIMESTAMPNS, and their 64-bit _NEW forms).
// Covered are the names each build binds to: on the board (armel, 32 bits
// with _TIME_BITS=64) __clock_gettime64 and __recvmsg64 as well. Timers are
// not touched: a timer armed on CLOCK_REALTIME still runs on the host's
// clock, so a shifted daemon's absolute realtime timer fires off by the
// shift (the daemon's wake-ups are on CLOCK_MONOTONIC).
#ifdef _TIME_BITS
#error "build the shim without _TIME_BITS: it defines the 32- and 64-bit forms itself"
#endif
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

constexpr int clock_realtime = 0;
constexpr int clock_realtime_coarse = 5;
// The control message types of SOL_SOCKET stamps.
constexpr int scm_timestamp_old = 29;
constexpr int scm_timestampns_old = 35;
constexpr int scm_timestamp_new = 63;
constexpr int scm_timestampns_new = 64;

int64_t shift_ns()
{
	const char *text = getenv("CLOCK_SHIFT_NS");
	return text ? strtoll(text, nullptr, 10) : 0;
}

// A (seconds, fraction) pair moved by the shift; `unit` fractions a second.
template <typename S, typename F>
void shifted(S *seconds, F *fraction, int64_t unit)
{
	const int64_t shift = shift_ns() / (1000000000 / unit);
	int64_t total = static_cast<int64_t>(*fraction) + shift % unit;
	int64_t whole = static_cast<int64_t>(*seconds) + shift / unit;
	if (total < 0) {
		total += unit;
		whole--;
	} else if (total >= unit) {
		total -= unit;
		whole++;
	}
	*seconds = static_cast<S>(whole);
	*fraction = static_cast<F>(total);
}

// The time types of this build (long: 32 bits on armel) and the 64-bit forms.
struct native_timespec {
	long seconds;
	long fraction;
};
struct timespec64 {
	int64_t seconds;
	long fraction; // then padding on 32 bits
};
struct kernel_timespec64 {
	int64_t seconds;
	int64_t fraction;
};

template <typename T>
T real(const char *name)
{
	return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

bool realtime(int clock)
{
	return clock == clock_realtime || clock == clock_realtime_coarse;
}

void shift_stamps(msghdr *m)
{
	for (cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
		if (c->cmsg_level != SOL_SOCKET)
			continue;
		unsigned char *data = CMSG_DATA(c);
		if (c->cmsg_type == scm_timestampns_old || c->cmsg_type == scm_timestamp_old) {
			native_timespec t;
			memcpy(&t, data, sizeof t);
			shifted(&t.seconds, &t.fraction,
				c->cmsg_type == scm_timestamp_old ? 1000000 : 1000000000);
			memcpy(data, &t, sizeof t);
		} else if (c->cmsg_type == scm_timestampns_new ||
			   c->cmsg_type == scm_timestamp_new) {
			kernel_timespec64 t;
			memcpy(&t, data, sizeof t);
			shifted(&t.seconds, &t.fraction,
				c->cmsg_type == scm_timestamp_new ? 1000000 : 1000000000);
			memcpy(data, &t, sizeof t);
		}
	}
}

} // namespace

// The entries this library puts in front of glibc's.
extern "C" {
int clock_gettime(int clock, native_timespec *t);
int __clock_gettime64(int clock, timespec64 *t);
int gettimeofday(native_timespec *t, void *zone);
long time(long *out);
ssize_t __recvmsg64(int fd, msghdr *m, int flags);
}

extern "C" {

int clock_gettime(int clock, native_timespec *t)
{
	static const auto next = real<int (*)(int, native_timespec *)>("clock_gettime");
	const int r = next(clock, t);
	if (r == 0 && realtime(clock))
		shifted(&t->seconds, &t->fraction, 1000000000);
	return r;
}

int __clock_gettime64(int clock, timespec64 *t)
{
	static const auto next = real<int (*)(int, timespec64 *)>("__clock_gettime64");
	const int r = next(clock, t);
	if (r == 0 && realtime(clock))
		shifted(&t->seconds, &t->fraction, 1000000000);
	return r;
}

int gettimeofday(native_timespec *t, void *zone)
{
	static const auto next = real<int (*)(native_timespec *, void *)>("gettimeofday");
	const int r = next(t, zone);
	if (r == 0 && t)
		shifted(&t->seconds, &t->fraction, 1000000);
	return r;
}

long time(long *out)
{
	native_timespec now;
	clock_gettime(clock_realtime, &now);
	if (out)
		*out = now.seconds;
	return now.seconds;
}

ssize_t recvmsg(int fd, msghdr *m, int flags)
{
	static const auto next = real<ssize_t (*)(int, msghdr *, int)>("recvmsg");
	const ssize_t r = next(fd, m, flags);
	if (r >= 0)
		shift_stamps(m);
	return r;
}

ssize_t __recvmsg64(int fd, msghdr *m, int flags)
{
	static const auto next = real<ssize_t (*)(int, msghdr *, int)>("__recvmsg64");
	const ssize_t r = next(fd, m, flags);
	if (r >= 0)
		shift_stamps(m);
	return r;
}
}
