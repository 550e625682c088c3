// Slow references for the number conversions, with the same contract as
// parse_decimal and parse_cookie: nullptr and *out set, or the reason.
#pragma once

#include <cstdint>

const char *ref_decimal(const char *text, int64_t min, int64_t max, int64_t *out);
const char *ref_cookie(const char *text, uint32_t *out);
// The group cookies: tokens between white space and commas, each read as
// ref_cookie reads a payload, at most 8 as written, each kept once.
const char *ref_cookie_list(const char *text, uint32_t *cookies, int *count);
// The allow list: up to 16 networks and masks in host byte order.
const char *ref_allow_list(const char *text, uint32_t *networks, uint32_t *masks, int *count);

#include "convert.h"
#include "report.h"
#include "verdict.h"

// The tags a reference decision has accepted, with the time each stays fresh to.
struct ref_accepted {
	uint8_t tags[4][16];
	unsigned __int128 until[4];
	int count;
};

// The decision on a datagram for a daemon with a key (no allow list), from
// the packet rules: cookie, tag of HMAC-SHA256 over bytes 0..11, a fire time
// at most 2 s old and `limit_ms` (2000 when 0) ahead, a tag accepted once.
trigger_verdict ref_signed(const uint8_t *data, size_t n, uint32_t cookie, const uint8_t key[32],
			   uint32_t limit_ms, int64_t now, size_t pending, ref_accepted *accepted,
			   int64_t *fire_time);
// True when bytes 12..27 of data are the tag that `key` gives bytes 0..11.
bool ref_tag_right(const uint8_t *data, const uint8_t key[32]);

// A report read from the layout's rules alone: the size (64 bytes, or 80
// with a key and a right tag), the magic, version 2, the outcomes with their
// details, the clock, a name of printable characters padded with zero bytes,
// and no fired report more than 60 s off its fire time.
// With `key` nullptr no tag is read.
bool ref_report(const uint8_t *data, size_t n, const uint8_t *key, report_fields *fields);

// The decision on one datagram with everything that can bear on it: the
// payload and groups, the allow list of one host, the schedule limit, the
// key, require_sync and what the clock's state is, the start of the run,
// the triggers waiting and the tags accepted before. Written out from the
// packet and trigger rules, in 128-bit arithmetic.
struct ref_world {
	uint32_t payload;
	uint32_t groups[8];
	int group_count;
	bool allow_one;     // only `allowed` may trigger
	uint32_t allowed;   // host byte order
	uint32_t limit_ms;  // 0: no schedule setting
	const uint8_t *key; // nullptr: no key
	bool require_sync;
	bool clock_in_sync; // what the question about the clock would answer
	int64_t run_start;  // CLOCK_REALTIME ns
};

struct ref_waiting {
	uint32_t cookie;
	int64_t when;
};

struct ref_arrival {
	int64_t now;     // CLOCK_REALTIME ns
	int64_t mono;    // CLOCK_MONOTONIC ns
	uint32_t sender; // host byte order
	const ref_waiting *waiting;
	size_t waiting_count;
};

// Accepted tags, each kept while its time is fresh on the realtime clock
// or while its span has not passed on the monotonic one.
constexpr size_t ref_tag_room = (60000 + 2000) / 100 + 1 + 16;
struct ref_tag_memory {
	uint8_t tag[ref_tag_room][16];
	__int128 until[ref_tag_room];      // realtime: live while now <= until
	__int128 mono_until[ref_tag_room]; // monotonic: live while mono < mono_until
	size_t count;
};

struct ref_result {
	trigger_verdict verdict;
	uint32_t cookie;   // the trigger's cookie, for any verdict but ignore
	uint64_t carried;  // its fire time as carried, 0 when none was read
	int64_t fire_time; // when carried != 0: the fire time, cut to INT64_MAX
	bool clock_asked;  // the verdict depended on the clock's state
};

ref_result ref_decide(const uint8_t *data, size_t n, const ref_world &world,
		      const ref_arrival &arrival, ref_tag_memory *tags);
