// Authenticated triggers: the shared key's file and the tag (read alike by
// the daemon and the sender), the table of accepted tags and the key's state.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nettle/hmac.h>

#include "convert.h"
#include "settings.h"

constexpr size_t key_size = 32; // the shared key: 64 hex digits in its file
constexpr size_t tag_size = 16; // the first 16 bytes of HMAC-SHA256(key, bytes 0 to 11)
constexpr size_t tag_end = fire_time_end + tag_size; // a signed trigger: bytes 0 to 27
// A signed fire time may lie this far in the past, and as far ahead as
// `schedule` allows, or default_ahead_ms without it.
constexpr int32_t fresh_past_ms = 2000;
constexpr int32_t default_ahead_ms = 2000;

// Reads a key file: a regular file that group and others can neither read
// nor write, holding 64 hex digits and then white space only. nullptr with
// *key set, or why the file was refused; the reason never quotes the file.
const char *read_key_file(const char *path, uint8_t key[key_size]);
// The tag of bytes 0 to 11 of data: keyed, the key's prepared context, is
// copied into scratch, so that it is never changed.
void make_tag(const hmac_sha256_ctx *keyed, hmac_sha256_ctx *scratch, const uint8_t *data,
	      uint8_t tag[tag_size]);

// The tags of accepted signed triggers, kept while their fire time is fresh,
// so that a captured trigger cannot be sent again. A tag is kept until its
// time lies fresh_past_ms in the past: at most (ahead limit + fresh_past_ms)
// after its acceptance, 62 s at the largest limit. Pulses never overlap and
// the receive waits for each, so in that span at most span / 100 ms + 1
// accepted triggers have fired, and at most max_pending more are waiting:
// 620 + 1 + 16 = 637. Only a pulse that does not run (-t, a failed write)
// lets the table fill; then triggers are refused, never let through unchecked.
constexpr size_t max_tags = (max_schedule_ms + fresh_past_ms) / 100 + 1 + max_pending;
static_assert(max_tags == 637);
struct tag_table {
	uint8_t tag[max_tags][tag_size];
	int64_t expiry[max_tags]; // CLOCK_REALTIME ns after which a copy is stale anyway
	// CLOCK_MONOTONIC ns until which the entry is kept all the same, so that
	// a step of the system clock back cannot revive a copy within its span.
	int64_t mono_expiry[max_tags];
	size_t count;
};

// What the decision needs of the key: the prepared context, a scratch copy
// for each datagram and the accepted tags.
struct trigger_auth {
	hmac_sha256_ctx keyed;
	hmac_sha256_ctx scratch;
	tag_table accepted;
};

// Start-up, before the fork and also with -t: reads the key file named by
// `key` and prepares the context; fatal, naming the file, when it is refused.
void load_key();
// The key's state, or nullptr when `key` is not set.
trigger_auth *key_state();
// At exit: wipes the key's state from memory.
void wipe_key();
// True when `tag` is in the table; drops the entries that have expired by
// `now` (CLOCK_REALTIME) and by `mono_now` (CLOCK_MONOTONIC) both.
bool tag_seen(tag_table *table, const uint8_t *tag, int64_t now, int64_t mono_now = INT64_MIN);
// Remembers `tag` until `expiry` and `mono_expiry`; false when the table is full.
bool tag_record(tag_table *table, const uint8_t *tag, int64_t expiry,
		int64_t mono_expiry = INT64_MIN);
