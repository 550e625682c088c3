// Slow references for the number conversions, with the same contract as
// parse_decimal and parse_cookie: nullptr and *out set, or the reason.
#pragma once

#include <cstdint>

const char *ref_decimal(const char *text, int64_t min, int64_t max, int64_t *out);
const char *ref_cookie(const char *text, uint32_t *out);
// The allow list: up to 16 networks and masks in host byte order.
const char *ref_allow_list(const char *text, uint32_t *networks, uint32_t *masks, int *count);

#include "kelvaro.h"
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

// A report read from the layout's rules alone: the size (60 bytes, or 76
// with a key and a right tag), version 1, the outcomes with their details,
// the clock, and a name of printable characters padded with zero bytes.
// With `key` nullptr no tag is read.
bool ref_report(const uint8_t *data, size_t n, const uint8_t *key, report_fields *fields);
