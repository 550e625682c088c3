/*
 * Stores log messages in a fixed array and turns a fatal exit into a jump, so a caller can inspect
 * both afterwards. Both syslog wrappers end in keep, which appends until the array is full;
 * reset_records starts it over. With a nonzero condition the exitif wrapper first fills
 * fatal_message, then jumps through fatal_jump or, if that is null, calls fail, which prints the
 * stored records and aborts.
 */
#include "capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

log_record records[max_records];
size_t record_count;
bool records_overflowed;
jmp_buf *fatal_jump;
char fatal_message[1024];

void reset_records()
{
	// Old texts stay in the array; the count alone decides which entries are valid.
	record_count = 0;
	records_overflowed = false;
}

namespace {

void keep(int priority, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

void keep(int priority, const char *format, va_list ap)
{
	if (record_count == max_records) {
		records_overflowed = true;
		return;
	}
	log_record &r = records[record_count++];
	r.priority = priority;
	// vsnprintf returns the length the whole text needs, so 1024 or more means it was cut to 1023
	// characters. The cut record stays stored with the flag set.
	int n = vsnprintf(r.text, sizeof r.text, format, ap);
	if (n < 0 || static_cast<size_t>(n) >= sizeof r.text)
		records_overflowed = true;
}

} // namespace

extern "C" {
void __wrap_vsyslog(int priority, const char *format, va_list ap)
	__attribute__((format(printf, 2, 0)));
void __wrap_syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void __wrap__Z6exitifiPKcz(int condition, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
}

extern "C" void __wrap_vsyslog(int priority, const char *format, va_list ap)
{
	keep(priority, format, ap);
}

extern "C" void __wrap_syslog(int priority, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	keep(priority, format, ap);
	va_end(ap);
}

// void exitif(int, const char *, ...), mangled.
extern "C" void __wrap__Z6exitifiPKcz(int condition, const char *format, ...)
{
	if (!condition)
		return;
	va_list ap;
	va_start(ap, format);
	vsnprintf(fatal_message, sizeof fatal_message, format, ap);
	va_end(ap);
	if (!fatal_jump)
		fail("unexpected fatal error: %s", fatal_message);
	longjmp(*fatal_jump, 1);
}

const char *after_prefix(const char *text, const char *file)
{
	// With file "a.cpp", "[a.cpp|12] x" gives " x", while "[a.cpp|] x" gives nullptr.
	size_t len = strlen(file);
	if (text[0] != '[' || strncmp(text + 1, file, len) != 0 || text[1 + len] != '|')
		return nullptr;
	const char *p = text + 2 + len;
	if (*p < '0' || *p > '9')
		return nullptr;
	while (*p >= '0' && *p <= '9')
		p++;
	return *p == ']' ? p + 1 : nullptr;
}

void fail(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	fputs("\nMISMATCH: ", stderr);
	vfprintf(stderr, format, ap);
	va_end(ap);
	fputs("\nrecords:\n", stderr);
	for (size_t i = 0; i < record_count; i++)
		fprintf(stderr, "  <%d> \"%s\"\n", records[i].priority, records[i].text);
	abort();
}
