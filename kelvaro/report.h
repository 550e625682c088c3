// The report datagram: what became of a trigger on one board, and when its
// line went low. The layout is shared by the daemon, which builds reports,
// and by every sender, which parses them; all numbers most significant byte
// first.
//
//   0..3   magic         0x4B565250 ("KVRP"): never a cookie that a daemon takes
//   4..7   cookie        the trigger's cookie
//   8..15  fire time     as the trigger carried it, or 0
//   16     outcome       1 accepted, 2 fired, 3 refused, 4 failed
//   17     detail        see report_detail
//   18     clock         0 synchronised, 1 not synchronised, 2 not known
//   19     version       2
//   20..27 time          CLOCK_REALTIME ns (for fired: right after the low edge)
//   28..31 clock error   adjtimex esterror in us; 0xFFFFFFFF when not known
//   32..63 name          0x20..0x7E, padded with zero bytes
//   64..79 tag           only with a key: HMAC-SHA256(key, bytes 0..63), first 16 bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <nettle/hmac.h>

constexpr uint32_t report_magic = 0x4B565250;
constexpr size_t report_size = 64;
constexpr size_t report_signed_size = 80;
constexpr size_t report_name_size = 32;
constexpr uint8_t report_version = 2;
// A fired report whose time lies further than this from its fire time is
// odd: no board fires a minute off, so its clock or its bytes are wrong.
constexpr uint64_t report_odd_ns = 60000000000u;
constexpr uint32_t clock_error_unknown = 0xFFFFFFFF;

enum report_outcome : uint8_t {
	outcome_accepted = 1,
	outcome_fired = 2,
	outcome_refused = 3,
	outcome_failed = 4,
};

// The detail's meaning depends on the outcome.
enum report_detail : uint8_t {
	detail_new = 0,       // accepted
	detail_duplicate = 1, // accepted: the same trigger is pending already
	detail_on_time = 0,   // fired at its fire time
	detail_late = 1,      // fired: its time had passed, or fell due during a pulse
	detail_at_once = 2,   // fired: no fire time
	detail_too_far = 1,   // refused ...
	detail_stale = 2,
	detail_replayed = 3,
	detail_queue_full = 4,
	detail_tags_full = 5,
	detail_clock = 6,  // refused: clock not synchronised (require_sync)
	detail_failed = 0, // failed
};

enum report_clock : uint8_t {
	clock_synchronised = 0,
	clock_unsynchronised = 1,
	clock_unknown = 2,
};

struct report_fields {
	uint32_t cookie;
	uint64_t fire_time;
	uint8_t outcome;
	uint8_t detail;
	uint8_t clock;
	uint64_t time;
	uint32_t clock_error_us;
	char name[report_name_size + 1]; // terminated
};

// Writes the report's bytes into out and returns their count: report_size,
// or report_signed_size with keyed (the key's prepared context, copied into
// scratch so that it is never changed). The name is cut to 32 bytes.
size_t build_report(const report_fields &fields, const hmac_sha256_ctx *keyed,
		    hmac_sha256_ctx *scratch, uint8_t out[report_signed_size]);

// Reads a received report: true with *fields set when it is one. Without
// keyed only a report_size datagram is one; with keyed only a
// report_signed_size one whose tag is right. Either way the magic is
// report_magic, the version 2, the outcome 1..4 with a detail that it
// defines, the clock 0..2, and the name its characters 0x20..0x7E followed
// by zero bytes only; a fired report with a fire time is odd, and refused,
// when its time is more than report_odd_ns from that fire time.
bool parse_report(const uint8_t *data, size_t n, const hmac_sha256_ctx *keyed,
		  hmac_sha256_ctx *scratch, report_fields *fields);

// The words of kelvaro-send -j: "accepted", "fired", "refused", "failed";
// "new", "duplicate", "on time", "late", "at once", "too far", "stale",
// "replayed", "queue full", "tags full", "clock not synchronised" (nullptr
// for failed); "synchronised", "not synchronised", "unknown". nullptr for a
// value that parse_report refuses.
const char *outcome_text(uint8_t outcome);
const char *detail_text(uint8_t outcome, uint8_t detail);
const char *clock_text(uint8_t clock);

// --- the daemon's side (report.cpp): nothing runs without `report` but the clock ---

// What adjtimex says of the system clock (clock_synchronised, ...), and its
// estimated and maximum error in us, clock_error_unknown when it cannot be read.
uint8_t read_clock(uint32_t *error_us, uint32_t *max_error_us = nullptr);
// True only when adjtimex reads, and does not say TIME_ERROR; the reading
// is the one the next report carries, so that it never contradicts the decision.
bool clock_is_synchronised();
// Sends one report from sock to `to`; `time` is CLOCK_REALTIME ns, 0 for
// now. A send that fails is a debug line at level 1 and nothing more.
void send_report(int sock, const sockaddr_in &to, uint32_t cookie, uint64_t carried,
		 uint8_t outcome, uint8_t detail, int64_t time);
// True when a report that no pulse and no queue limits may go out now
// (refused, accepted duplicate, a fired trigger's copy, and with -t fired
// and failed ones): all of them share 20 in any second.
bool report_budget_due();
// The INFO lines of the start-up summary for reports and require_sync.
void announce_reports();
