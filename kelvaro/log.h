// The system log with the "[file|line]" prefix, and the clock helpers.
#pragma once

#include <cstdint>
#include <ctime>

#include <syslog.h>

#include "settings.h"

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ns_per_s = 1000000000;

// The clock's time in ns.
int64_t clock_ns(clockid_t clock);
// timespec of a count of ns.
timespec to_timespec(int64_t ns);
// A non-blocking timerfd on `clock`; fatal when none can be had.
int make_timer(clockid_t clock);
// vsyslog with a checked format; the daemon never calls openlog. Keeps errno.
void log_msg(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One place for the "[file|line]" prefix; __FILE_NAME__ is the basename, never the build path.
#define log_error(fmt, ...)                                                                        \
	log_msg(LOG_ERR, "[%s|%d] ERROR: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define log_notice(fmt, ...)                                                                       \
	log_msg(LOG_INFO, "[%s|%d] INFO: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// Formats nothing unless debug_level is at least `level`.
#define log_debug(level, fmt, ...)                                                                 \
	do {                                                                                       \
		if (kelvaroconfig.debug_level >= (level))                                          \
			log_msg(LOG_INFO, "[%s|%d]: " fmt, __FILE_NAME__,                          \
				__LINE__ __VA_OPT__(, ) __VA_ARGS__);                              \
	} while (0)
