// Slow references for the number conversions: strtoull does the arithmetic,
// every rule around it is checked explicitly.
#include "reference.h"

#include "capture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

// Works out by slow, plain steps what a number, a cookie or allow list, a trigger datagram or a
// report should give, for comparison with another implementation. The text readers return nullptr
// with the result set, or the reason for refusal; they share the white space and digit helpers,
// and the cookie list passes each token to ref_cookie. The trigger decisions run their checks in a
// fixed order, and the first that applies settles the verdict. Accepted tags live in a table that
// the caller owns and passes to each call, so replays are recognised only if the same table is
// handed on.
bool space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

bool digit(char c, int base)
{
	if (base == 16)
		return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
	// For base 8 the bound is '8', so an 8 or 9 ends the run. The terminating zero is no digit in
	// either branch, which stops the scan in digits().
	return c >= '0' && c < '0' + base;
}

// Digits of `base` from p; *end after them. Their value by strtoull, on a
// copy of the digits alone (it would take a second 0x itself); *over when it
// does not fit 64 bits.
uint64_t digits(const char *p, int base, const char **end, bool *over)
{
	const char *q = p;
	while (digit(*q, base))
		q++;
	*end = q;
	*over = false;
	// With no digits *end equals p, which is how callers tell missing digits from a written 0.
	if (q == p)
		return 0;
	char copy[4096];
	memcpy(copy, p, static_cast<size_t>(q - p));
	copy[q - p] = '\0';
	// strtoull does not clear errno, and its overflow result is also a valid value:
	// 18446744073709551615 fits, while one more returns the same number with ERANGE.
	errno = 0;
	char *stop = nullptr;
	unsigned long long v = strtoull(copy, &stop, base);
	if (*stop != '\0')
		fail("strtoull stopped early on \"%s\"", copy);
	*over = errno == ERANGE;
	return v;
}

} // namespace

const char *ref_decimal(const char *text, int64_t min, int64_t max, int64_t *out)
{
	const char *p = text;
	while (space(*p))
		p++;
	bool negative = false;
	// Only one sign is taken and digits must follow at once, so "+-5" and "- 5" are not numbers.
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	const char *end;
	bool over;
	uint64_t magnitude = digits(p, 10, &end, &over);
	if (end == p)
		return "not a number";
	while (space(*end))
		end++;
	if (*end)
		return "not a number";
	// Overflow is reported only after the trailing text was checked: twenty nines followed by "x"
	// are "not a number", not "out of range".
	if (over)
		return "out of range";
	if (magnitude == 0)
		negative = false; // -0 is 0
	// Compare magnitudes, so that nothing here can overflow.
	if (negative) {
		// Unsigned subtraction gives the magnitude of min even for INT64_MIN, whose negation does
		// not fit int64_t. With min -5, "-6" has magnitude 6 > 5 and is refused.
		if (min >= 0 || magnitude > uint64_t{0} - static_cast<uint64_t>(min))
			return "out of range";
		// Below zero a smaller magnitude is a larger number: with max -3, "-2" is refused because
		// 2 < 3.
		if (max < 0 && magnitude < uint64_t{0} - static_cast<uint64_t>(max))
			return "out of range";
		*out = static_cast<int64_t>(uint64_t{0} - magnitude);
		return nullptr;
	}
	if (max < 0 || magnitude > static_cast<uint64_t>(max))
		return "out of range";
	if (min > 0 && magnitude < static_cast<uint64_t>(min))
		return "out of range";
	*out = static_cast<int64_t>(magnitude);
	return nullptr;
}

const char *ref_cookie(const char *text, uint32_t *out)
{
	// No sign is accepted here, so "-1" is not a number.
	const char *p = text;
	while (space(*p))
		p++;
	int base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		// The prefix is skipped before the digits are read, so "0x" alone has none and is refused.
		p += 2;
	} else if (p[0] == '0') {
		// The leading 0 stays in place as a digit, so a lone "0" still reads as zero. "010" gives
		// 8, and "08" stops at the 8 and is not a number.
		base = 8;
	}
	const char *end;
	bool over;
	uint64_t v = digits(p, base, &end, &over);
	if (end == p)
		return "not a number";
	while (space(*end))
		end++;
	if (*end)
		return "not a number";
	if (over || v > 0xFFFFFFFFu)
		return "out of range";
	*out = static_cast<uint32_t>(v);
	return nullptr;
}

namespace {

bool separator(char c)
{
	return space(c) || c == ',';
}

// a.b.c.d, each part 0 to 255 in decimal without a leading zero.
bool dotted_quad(const char *p, const char *end, uint32_t *out)
{
	uint32_t value = 0;
	for (int part = 0; part < 4; part++) {
		if (part > 0) {
			if (p == end || *p != '.')
				return false;
			p++;
		}
		const char *digits_start = p;
		unsigned v = 0;
		// Three digits at most per part: in "1234" the 4 is left over where a dot or the end must
		// be, and the address is refused.
		while (p < end && *p >= '0' && *p <= '9' && p - digits_start < 3)
			v = v * 10 + static_cast<unsigned>(*p++ - '0');
		size_t len = static_cast<size_t>(p - digits_start);
		if (len == 0 || v > 255 || (len > 1 && *digits_start == '0'))
			return false;
		value = value << 8 | v;
	}
	if (p != end)
		return false;
	*out = value;
	return true;
}

} // namespace

const char *ref_allow_list(const char *text, uint32_t *networks, uint32_t *masks, int *count)
{
	const char *bad = "not an address or address/prefix";
	int n = 0;
	const char *p = text;
	for (;;) {
		while (separator(*p))
			p++;
		if (!*p)
			break;
		const char *start = p;
		while (*p && !separator(*p))
			p++;
		const char *end = p;
		// This bound also keeps the prefix sum below within 64 bits, however many zeros are
		// written after the slash.
		if (end - start > 18) // longer than 255.255.255.255/32
			return bad;
		const char *slash = static_cast<const char *>(
			memchr(start, '/', static_cast<size_t>(end - start)));
		// An address without a slash stands for that single host.
		unsigned prefix = 32;
		if (slash) {
			const char *d = slash + 1;
			if (d == end)
				return bad;
			uint64_t v = 0;
			for (const char *q = d; q < end; q++) {
				if (*q < '0' || *q > '9')
					return bad;
				v = v * 10 + static_cast<uint64_t>(*q - '0'); // 17 digits at most
			}
			if (v > 32)
				return "a prefix above 32";
			prefix = static_cast<unsigned>(v);
		}
		uint32_t address;
		if (!dotted_quad(start, slash ? slash : end, &address))
			return bad;
		// Checked after the entry was found well formed, so a malformed seventeenth is reported as
		// malformed, and before the write, so the arrays need room for 16.
		if (n == 16)
			return "more entries than the 16 allowed";
		uint32_t mask = 0;
		// Built bit by bit, so prefix 0 simply gives mask 0, where a single shift by 32 would be
		// undefined. Prefix 8 sets bits 31 to 24, giving 0xFF000000.
		for (unsigned bit = 0; bit < prefix; bit++)
			mask |= uint32_t{1} << (31 - bit);
		networks[n] = address & mask;
		masks[n] = mask;
		n++;
	}
	*count = n;
	return nullptr;
}

const char *ref_cookie_list(const char *text, uint32_t *cookies, int *count)
{
	char token[256];
	int written = 0;
	int kept = 0;
	const char *p = text;
	for (;;) {
		while (separator(*p))
			p++;
		if (!*p)
			break;
		size_t len = 0;
		while (*p && !separator(*p) && len + 1 < sizeof token)
			token[len++] = *p++;
		if (*p && !separator(*p))
			fail("a token of the group list is longer than a line");
		token[len] = '\0';
		// Each token is judged before it is counted: a bad ninth entry is
		// reported as bad, not as one too many.
		uint32_t cookie = 0;
		if (const char *why = ref_cookie(token, &cookie))
			return why;
		// Repeats count towards the limit, so nine copies of one cookie are refused although only
		// one would be kept. It also keeps the writes to cookies within 8 entries.
		if (++written > 8)
			return "more entries than the 8 allowed";
		bool seen = false;
		for (int i = 0; i < kept; i++)
			seen = seen || cookies[i] == cookie;
		if (!seen)
			cookies[kept++] = cookie;
	}
	// A list of nothing but separators is an error here, while ref_allow_list accepts one with a
	// count of 0.
	if (written == 0)
		return "empty";
	*count = kept;
	return nullptr;
}

bool ref_tag_right(const uint8_t *data, const uint8_t key[32])
{
	// A fresh context each time, not the daemon's prepared one.
	hmac_sha256_ctx ctx;
	// Reads data up to byte 27, so callers check for at least 28 bytes first.
	hmac_sha256_set_key(&ctx, 32, key);
	hmac_sha256_update(&ctx, 12, data);
	uint8_t full[32];
	hmac_sha256_digest(&ctx, sizeof full, full);
	return memcmp(full, data + 12, 16) == 0;
}

trigger_verdict ref_signed(const uint8_t *data, size_t n, uint32_t cookie, const uint8_t key[32],
			   uint32_t limit_ms, int64_t now, size_t pending, ref_accepted *accepted,
			   int64_t *fire_time)
{
	// Extra bytes are cut off, not refused; the checks below look no further than byte 27.
	if (n > 40)
		n = 40;
	if (n < 4)
		return verdict_ignore;
	uint32_t got = 0;
	for (size_t i = 0; i < 4; i++)
		got = got * 256 + data[i];
	if (got != cookie || n < 28 || !ref_tag_right(data, key))
		return verdict_ignore;
	unsigned __int128 time = 0;
	for (size_t i = 4; i < 12; i++)
		time = time * 256 + data[i];
	if (time == 0)
		return verdict_ignore;
	using wide = __int128;
	// A carried time beyond INT64_MAX is cut to it so that it fits *fire_time.
	const wide when = time > INT64_MAX ? INT64_MAX : static_cast<wide>(time);
	*fire_time = static_cast<int64_t>(when);
	const wide ahead = static_cast<wide>(limit_ms ? limit_ms : 2000) * 1000000;
	// Both limits are inclusive: a trigger exactly 2 s old, or exactly at the limit ahead, still
	// passes.
	if (wide{now} - when > wide{2000000000})
		return verdict_stale;
	if (when - wide{now} > ahead)
		return verdict_too_far;
	for (int i = 0; i < accepted->count; i++)
		if (accepted->until[i] >= static_cast<unsigned __int128>(now) &&
		    memcmp(accepted->tags[i], data + 12, 16) == 0)
			return verdict_replayed;
	// A trigger that is already due takes no place in the queue, so a full queue does not stop it.
	if (when > now && pending >= 16)
		return verdict_queue_full;
	if (accepted->count < 4) {
		memcpy(accepted->tags[accepted->count], data + 12, 16);
		// The tag is kept until the last moment at which the stale check would let its datagram
		// through; after that, age alone refuses it.
		accepted->until[accepted->count++] =
			static_cast<unsigned __int128>(when) + 2000000000;
	}
	return when <= now ? verdict_fire : verdict_schedule;
}

namespace {

using wide = __int128;
constexpr wide ms = 1000000;

uint64_t big_endian(const uint8_t *p, size_t bytes)
{
	uint64_t v = 0;
	for (size_t i = 0; i < bytes; i++)
		v = v * 256 + p[i];
	return v;
}

bool waiting_already(const ref_arrival &a, uint32_t cookie, int64_t when)
{
	// Cookie and time must both match: the same time for another cookie is a separate trigger.
	for (size_t i = 0; i < a.waiting_count; i++)
		if (a.waiting[i].cookie == cookie && a.waiting[i].when == when)
			return true;
	return false;
}

// The forgetting happens where the table is consulted: an entry that has
// outlived both clocks is gone from then on, even if the realtime clock
// later steps back into its window.
bool tag_known(ref_tag_memory *t, const uint8_t *tag, const ref_arrival &a)
{
	// Live entries are moved down in place; kept never passes i, so no unread entry is
	// overwritten. A match does not end the loop, because the rest still has to be compacted.
	size_t kept = 0;
	bool known = false;
	for (size_t i = 0; i < t->count; i++) {
		const bool live = wide{a.now} <= t->until[i] || wide{a.mono} < t->mono_until[i];
		if (!live)
			continue;
		if (memcmp(t->tag[i], tag, 16) == 0)
			known = true;
		memmove(t->tag[kept], t->tag[i], 16);
		t->until[kept] = t->until[i];
		t->mono_until[kept] = t->mono_until[i];
		kept++;
	}
	t->count = kept;
	return known;
}

} // namespace

ref_result ref_decide(const uint8_t *data, size_t n, const ref_world &world,
		      const ref_arrival &arrival, ref_tag_memory *tags)
{
	ref_result r{};
	r.verdict = verdict_ignore;
	if (n > 40)
		n = 40;
	if (n < 4 || (world.allow_one && arrival.sender != world.allowed))
		return r;
	const auto cookie = static_cast<uint32_t>(big_endian(data, 4));
	bool ours = cookie == world.payload;
	for (int i = 0; i < world.group_count; i++)
		ours = ours || cookie == world.groups[i];
	if (!ours)
		return r;
	const wide now = arrival.now;
	// Verdicts given through this carry the cookie. The bare returns of r leave it 0 and the
	// verdict at ignore.
	auto decided = [&r, cookie](trigger_verdict v) {
		r.verdict = v;
		r.cookie = cookie;
		return r;
	};
	const bool signed_trigger = world.key != nullptr;
	if (signed_trigger && (n < 28 || !ref_tag_right(data, world.key)))
		return r;
	// Without a key and a limit, or with too few bytes for a time, the trigger fires at once and
	// any time it carries is not read.
	if (!signed_trigger && (world.limit_ms == 0 || n < 12))
		return decided(verdict_fire);
	const uint64_t time = big_endian(data + 4, 8);
	// A time of 0 means at once for an unsigned trigger, but a signed one is ignored.
	if (time == 0)
		return signed_trigger ? r : decided(verdict_fire);
	r.carried = time;
	const wide when = time > INT64_MAX ? wide{INT64_MAX} : wide{time};
	r.fire_time = static_cast<int64_t>(when);
	// Comes before the clock, age and tag checks, so a repeat of a trigger still waiting is a
	// duplicate, not a replay.
	if (waiting_already(arrival, cookie, r.fire_time))
		return decided(verdict_duplicate);
	if (world.require_sync) {
		r.clock_asked = true;
		if (!world.clock_in_sync)
			return decided(verdict_unsynced);
	}
	if (!signed_trigger) {
		// An unsigned trigger whose time has passed fires however old it is; only signed ones can
		// be stale.
		if (when <= now)
			return decided(verdict_fire);
		if (when - now > wide{world.limit_ms} * ms)
			return decided(verdict_too_far);
		if (arrival.waiting_count >= 16)
			return decided(verdict_queue_full);
		return decided(verdict_schedule);
	}
	// From here on only signed triggers remain. The tag is stored after the last refusal, so a
	// datagram turned away for a full queue can still be accepted later.
	if (now - when > 2000 * ms)
		return decided(verdict_stale);
	if (when < wide{world.run_start})
		return decided(verdict_before_run);
	if (when - now > wide{world.limit_ms ? world.limit_ms : 2000} * ms)
		return decided(verdict_too_far);
	const uint8_t *tag = data + 12;
	if (tag_known(tags, tag, arrival))
		return decided(verdict_replayed);
	if (when > now && arrival.waiting_count >= 16)
		return decided(verdict_queue_full);
	if (tags->count >= ref_tag_room)
		return decided(verdict_tags_full);
	memcpy(tags->tag[tags->count], tag, 16);
	tags->until[tags->count] = when + 2000 * ms;
	// The same span on the monotonic clock: a fire time 500 ms ahead keeps the tag for 2500 ms
	// from arrival, one 1500 ms past for another 500 ms.
	tags->mono_until[tags->count] = wide{arrival.mono} + (when + 2000 * ms - now);
	tags->count++;
	return decided(when <= now ? verdict_fire : verdict_schedule);
}

namespace {

uint64_t ref_number(const uint8_t *data, size_t bytes)
{
	uint64_t value = 0;
	for (size_t i = 0; i < bytes; i++)
		value = value * 256 + data[i];
	return value;
}

// The (outcome, detail) pairs that the layout defines, written out.
bool ref_pair_known(uint8_t outcome, uint8_t detail)
{
	static const uint8_t pairs[][2] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {3, 1},
					   {3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 6}, {4, 0}};
	// Both values must match one row, so 1 with 2 is refused although each occurs in the table.
	for (const auto &p : pairs)
		if (p[0] == outcome && p[1] == detail)
			return true;
	return false;
}

} // namespace

bool ref_report(const uint8_t *data, size_t n, const uint8_t *key, report_fields *fields)
{
	if (n != (key ? 80u : 64u))
		return false;
	if (key) {
		hmac_sha256_ctx ctx;
		hmac_sha256_set_key(&ctx, 32, key);
		hmac_sha256_update(&ctx, 64, data);
		uint8_t full[32];
		hmac_sha256_digest(&ctx, sizeof full, full);
		// Collects the differences of all 16 bytes; a single differing bit leaves it nonzero.
		uint8_t differ = 0;
		for (size_t i = 0; i < 16; i++)
			differ |= full[i] ^ data[64 + i];
		if (differ)
			return false;
	}
	// Refusals leave *fields untouched, as it is written only after the last check.
	if (ref_number(data, 4) != 0x4B565250 || data[19] != 2 ||
	    !ref_pair_known(data[16], data[17]) || data[18] > 2)
		return false;
	// A fired report more than a minute off its fire time is odd: the
	// distance taken in 128 bits, where nothing wraps.
	const __int128 fire_time = ref_number(data + 8, 8);
	const __int128 time = ref_number(data + 20, 8);
	const __int128 apart = time > fire_time ? time - fire_time : fire_time - time;
	// Applies in both directions, and exactly 60 s still passes. A fire time of 0 is exempt,
	// having nothing to measure from.
	if (data[16] == 2 && fire_time != 0 && apart > __int128{60} * 1000000000)
		return false;
	// The name ends at its first zero byte; only zero bytes may follow.
	size_t end = 32;
	while (end < 64 && data[end] != 0)
		end++;
	for (size_t i = 32; i < end; i++)
		if (data[i] < 0x20 || data[i] > 0x7E)
			return false;
	for (size_t i = end; i < 64; i++)
		if (data[i] != 0)
			return false;
	fields->cookie = static_cast<uint32_t>(ref_number(data + 4, 4));
	fields->fire_time = ref_number(data + 8, 8);
	fields->outcome = data[16];
	fields->detail = data[17];
	fields->clock = data[18];
	fields->time = ref_number(data + 20, 8);
	fields->clock_error_us = static_cast<uint32_t>(ref_number(data + 28, 4));
	memset(fields->name, 0, sizeof fields->name);
	memcpy(fields->name, data + 32, end - 32);
	return true;
}
