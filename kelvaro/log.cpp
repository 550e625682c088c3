// Shared helpers: bounded text copy and the system-log wrapper.
#include "kelvaro.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

void strncpy0(char *dest, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dest, src, n);
	memset(dest + n, 0, size - n);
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
