// Fuzz-only stand-ins, linked with -Wl,--wrap: the system log and the fatal
// path of the daemon are captured in memory instead of leaving the process.
#pragma once

#include <csetjmp>
#include <cstddef>

struct log_record {
	int priority;
	char text[1024];
};

constexpr size_t max_records = 256;
extern log_record records[max_records];
extern size_t record_count;
// Set when a record did not fit: the targets treat that as a failure.
extern bool records_overflowed;

void reset_records();

// exitif lands here when a target has armed fatal_jump; unarmed, it aborts,
// which libFuzzer reports as a crash.
extern jmp_buf *fatal_jump;
extern char fatal_message[1024];

// Checks a "[file|line]" prefix naming `file`; returns the text after it, or
// nullptr when the prefix is missing or names another file.
const char *after_prefix(const char *text, const char *file);

// Reports a mismatch with the input's context and aborts.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
