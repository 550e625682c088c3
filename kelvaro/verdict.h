// What one datagram means: the cookie, the allow list, the fire time, the
// tag and copies of pending triggers, decided from its bytes and a clock
// that the caller passes in, so that no socket is needed to drive it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "auth.h"

// What the listener does with one datagram.
enum trigger_verdict {
	verdict_ignore,     // not a trigger
	verdict_fire,       // a trigger, to fire at once
	verdict_schedule,   // a trigger, to fire at *fire_time
	verdict_too_far,    // refused: *fire_time lies beyond the schedule limit
	verdict_queue_full, // refused: max_pending triggers are waiting already
	verdict_stale,      // refused: a signed *fire_time lies too far in the past
	verdict_replayed,   // refused: the tag was accepted already
	verdict_tags_full,  // refused: no room to remember the tag (tag_table)
	verdict_duplicate,  // the trigger at *fire_time is pending already: no second pulse
	verdict_unsynced,   // refused: a fire time, and require_sync without a synchronised clock
	verdict_before_run, // refused: a signed *fire_time earlier than this run's start
	verdict_fired_copy, // the trigger at *fire_time has fired already: no second pulse
};

// A trigger waiting for its time, and where its reports go.
struct pending_trigger {
	int64_t when; // CLOCK_REALTIME ns
	uint32_t cookie;
	sockaddr_in source;
};

// A trigger with a fire time that has fired, kept for a while to know a copy.
struct fired_record {
	int64_t when; // its fire time, CLOCK_REALTIME ns
	uint32_t cookie;
};

// What a decision reads besides the bytes.
struct decision_input {
	int64_t now; // CLOCK_REALTIME ns of the arrival; read only with `schedule` or `key`
	const pending_trigger *pending; // the waiting triggers, to know a copy; may be null
	size_t pending_count;
	trigger_auth *auth;     // with `key`: checks the tag, remembers accepted ones
	int64_t run_start;      // CLOCK_REALTIME ns from which this run receives
	int64_t monotonic;      // CLOCK_MONOTONIC ns of the arrival, for the tags' expiry
	bool (*synchronised)(); // require_sync: asked only for a trigger with a fire time
	const fired_record *fired = nullptr; // the triggers fired lately, to know a copy
	size_t fired_count = 0;
};

// What the decision found: the cookie the trigger carried and its fire
// time as carried (0: none, or not read).
struct decision_output {
	uint32_t cookie;
	uint64_t carried;
	int64_t fire_time; // when to fire, or the refused time
};

// The per-datagram decision with its log lines.
trigger_verdict decide_datagram(const uint8_t *data, size_t n, in_addr sender,
				const decision_input &in, decision_output *out);

// The same for a caller without a queue of its own: `pending` counts the
// triggers waiting, none of which is known as a copy.
trigger_verdict handle_datagram(const uint8_t *data, size_t n, in_addr sender, int64_t now,
				size_t pending, int64_t *fire_time, trigger_auth *auth = nullptr);

// Fills pieces with the 17 dump records of row `row` of an n-byte datagram.
void dump_row(const uint8_t *data, size_t n, size_t row, char pieces[17][8]);

// The INFO line of the start-up summary that lists the groups, if any.
void announce_groups();
