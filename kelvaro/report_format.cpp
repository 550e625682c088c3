// The report datagram's bytes, built by the daemon and parsed by senders.
#include "report.h"

#include <cstring>
#include <nettle/memops.h>

#include "auth.h"
#include "convert.h"

namespace {

// Builds and checks the 64-byte report body and its optional 16-byte tag; both directions use
// these offsets, so a moved field stays in step. The parser tests the length, then the tag, then
// the field values, and writes the caller's struct only after all of them pass. The parser and the
// detail words share one rule for which detail belongs to which outcome.
constexpr size_t at_cookie = 4;
constexpr size_t at_fire_time = 8;
constexpr size_t at_outcome = 16;
constexpr size_t at_detail = 17;
constexpr size_t at_clock = 18;
constexpr size_t at_version = 19;
constexpr size_t at_time = 20;
constexpr size_t at_error = 28;
constexpr size_t at_name = 32;
// The name must end exactly where the tag begins: 32 + 32 = 64, and 64 + 16 = 80.
static_assert(at_name + report_name_size == report_size);
static_assert(report_size + tag_size == report_signed_size);

// The highest detail each outcome defines, and the lowest.
bool detail_known(uint8_t outcome, uint8_t detail)
{
	switch (outcome) {
	case outcome_accepted:
		return detail <= detail_duplicate;
	case outcome_fired:
		return detail <= detail_at_once;
	case outcome_refused:
		// Zero is no refusal detail, and detail_text relies on that when it subtracts one for its
		// index.
		return detail >= detail_too_far && detail <= detail_clock;
	case outcome_failed:
		return detail == detail_failed;
	default:
		return false;
	}
}

} // namespace

size_t build_report(const report_fields &fields, const hmac_sha256_ctx *keyed,
		    hmac_sha256_ctx *scratch, uint8_t out[report_signed_size])
{
	store32(out, report_magic);
	store32(out + at_cookie, fields.cookie);
	store_fire_time(out + at_fire_time, fields.fire_time);
	out[at_outcome] = fields.outcome;
	out[at_detail] = fields.detail;
	out[at_clock] = fields.clock;
	out[at_version] = report_version;
	store_fire_time(out + at_time, fields.time);
	store32(out + at_error, fields.clock_error_us);
	// Zeroed first, since parse_report refuses a name followed by anything but zero bytes. A
	// 32-character name fills the field and has no terminator.
	memset(out + at_name, 0, report_name_size);
	const size_t length = strnlen(fields.name, report_name_size);
	memcpy(out + at_name, fields.name, length);
	if (!keyed)
		return report_size;
	*scratch = *keyed;
	// The tag covers all 64 bytes, so every field must be written before this.
	hmac_sha256_update(scratch, report_size, out);
	hmac_sha256_digest(scratch, tag_size, out + report_size);
	return report_signed_size;
}

bool parse_report(const uint8_t *data, size_t n, const hmac_sha256_ctx *keyed,
		  hmac_sha256_ctx *scratch, report_fields *fields)
{
	// With a key, an untagged report fails here. The exact length also keeps every fixed offset
	// below within the datagram.
	if (n != (keyed ? report_signed_size : report_size))
		return false;
	if (keyed) {
		uint8_t tag[tag_size];
		*scratch = *keyed;
		hmac_sha256_update(scratch, report_size, data);
		hmac_sha256_digest(scratch, tag_size, tag);
		// The comparison takes the same time wherever the tags differ.
		if (!memeql_sec(tag, data + report_size, tag_size))
			return false;
	}
	if (packet_cookie(data) != report_magic || data[at_version] != report_version ||
	    !detail_known(data[at_outcome], data[at_detail]) || data[at_clock] > clock_unknown)
		return false;
	// For "cam" the length is 3 and bytes 3 to 31 must be zero; an empty name passes with length
	// 0.
	size_t length = 0;
	while (length < report_name_size && data[at_name + length] >= 0x20 &&
	       data[at_name + length] <= 0x7E)
		length++;
	for (size_t i = length; i < report_name_size; i++)
		if (data[at_name + i] != 0)
			return false;
	const uint64_t fire_time = packet_fire_time(data + at_fire_time);
	const uint64_t time = packet_fire_time(data + at_time);
	// Both ways round, unsigned: no difference wraps, however far apart.
	if (data[at_outcome] == outcome_fired && fire_time != 0 &&
	    (time > fire_time ? time - fire_time : fire_time - time) > report_odd_ns)
		return false;
	fields->cookie = packet_cookie(data + at_cookie);
	fields->fire_time = fire_time;
	fields->outcome = data[at_outcome];
	fields->detail = data[at_detail];
	fields->clock = data[at_clock];
	fields->time = time;
	fields->clock_error_us = packet_cookie(data + at_error);
	// At most 32 bytes are copied into a 33-byte array, so the terminator fits.
	memcpy(fields->name, data + at_name, length);
	fields->name[length] = '\0';
	return true;
}

const char *outcome_text(uint8_t outcome)
{
	static const char *const words[] = {"accepted", "fired", "refused", "failed"};
	return outcome >= 1 && outcome <= 4 ? words[outcome - 1] : nullptr;
}

const char *detail_text(uint8_t outcome, uint8_t detail)
{
	if (!detail_known(outcome, detail))
		return nullptr;
	switch (outcome) {
	case outcome_accepted:
		return detail == detail_new ? "new" : "duplicate";
	case outcome_fired: {
		static const char *const words[] = {"on time", "late", "at once"};
		return words[detail];
	}
	case outcome_refused: {
		static const char *const words[] = {"too far",   "stale",
						    "replayed",  "queue full",
						    "tags full", "clock not synchronised"};
		// Detail 6 reads words[5], the last entry.
		return words[detail - 1];
	}
	// Only outcome_failed gets here, as detail_known has turned away unknown outcomes.
	default:
		return nullptr;
	}
}

const char *clock_text(uint8_t clock)
{
	static const char *const words[] = {"synchronised", "not synchronised", "unknown"};
	return clock <= clock_unknown ? words[clock] : nullptr;
}
