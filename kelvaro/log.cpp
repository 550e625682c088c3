// The system-log wrapper and the clock helpers.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <sys/timerfd.h>

#include "lifecycle.h"

int64_t clock_ns(clockid_t clock)
{
	timespec now;
	clock_gettime(clock, &now);
	return static_cast<int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

// Truncating division splits the count, so ns must not be negative: 1500000000 gives 1 s and
// 500000000 ns, but -1 gives a tv_nsec of -1, which timerfd_settime rejects.
timespec to_timespec(int64_t ns)
{
	return timespec{static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

int make_timer(clockid_t clock)
{
	// Non-blocking, so that a read before the timer has expired fails with EAGAIN instead of
	// stalling the event loop.
	int fd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		log_error("Unable to create a timer: errno = %d\n", err);
		exitif(1, "Unable to create a timer: errno = %d", err);
	}
	return fd;
}

void log_msg(int priority, const char *format, ...)
{
	// Callers log first and report errno through exitif afterwards.
	int saved = errno;
	va_list ap;
	va_start(ap, format);
	vsyslog(priority, format, ap);
	va_end(ap);
	errno = saved;
}
