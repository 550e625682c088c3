// A SIGINT at a chosen instant, preloaded (LD_PRELOAD) into kelvaro: the
// first read of CLOCK_REALTIME at or after SIGINT_AT_NS raises SIGINT in
// the daemon, once, so that a test can land one inside the last
// microseconds of a spin to a fire time, where nothing outside can aim.
//
//   SIGINT_AT_NS  CLOCK_REALTIME ns; unset: nothing is raised
//
// Both entries are covered: clock_gettime and, on a 32-bit board built with
// _TIME_BITS=64, __clock_gettime64 (whose record is two 64-bit fields).
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

namespace {

bool raised;

void maybe_raise(clockid_t clock, long long now_ns)
{
	if (raised || clock != CLOCK_REALTIME)
		return;
	const char *at = getenv("SIGINT_AT_NS");
	if (at && now_ns >= strtoll(at, nullptr, 10)) {
		raised = true;
		raise(SIGINT);
	}
}

} // namespace

// The record of the board's 64-bit time entry: two 64-bit fields.
struct time64 {
	int64_t seconds;
	int64_t nanoseconds;
};

extern "C" int __clock_gettime64(clockid_t clock, time64 *now);

extern "C" int clock_gettime(clockid_t clock, timespec *now)
{
	using fn = int (*)(clockid_t, timespec *);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "clock_gettime"));
	const int result = real(clock, now);
	if (result == 0)
		maybe_raise(clock,
			    static_cast<long long>(now->tv_sec) * 1000000000LL + now->tv_nsec);
	return result;
}

extern "C" int __clock_gettime64(clockid_t clock, time64 *now)
{
	using fn = int (*)(clockid_t, time64 *);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "__clock_gettime64"));
	if (!real)
		return -1;
	const int result = real(clock, now);
	if (result == 0)
		maybe_raise(clock, now->seconds * 1000000000LL + now->nanoseconds);
	return result;
}
