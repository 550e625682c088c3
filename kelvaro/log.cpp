// Shared helpers: bounded text copy and the system-log wrapper.
#include "kelvaro.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

void strncpy0(char *dest, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dest, src, n);
	memset(dest + n, 0, size - n);
}

int64_t clock_ns(clockid_t clock)
{
	timespec now;
	clock_gettime(clock, &now);
	return static_cast<int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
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
