// The per-datagram path of the listener, at every debug level, against a
// reference written out from the packet rules: the decision, and every log
// record with its exact text, in order.
//
// Input: byte 0 picks the debug level, bytes 1-4 the configured cookie (or,
// when bit 7 of byte 0 is set, the datagram's own first four bytes, so that
// matches are common), bytes 5-8 the sender, byte 9 the number of allow
// list entries (0 to 3, 0 for any sender) and bytes 10-24 the entries, 4
// address bytes and a prefix length each; bytes 25-26 the schedule limit
// (modulo 60001 ms, 0 for none), bytes 27-34 the clock (CLOCK_REALTIME in ns,
// top bit cleared), byte 35 the number of pending triggers (modulo 17); the
// rest, up to 100 bytes, is the datagram.
#include "capture.h"
#include "convert.h"
#include "settings.h"
#include "verdict.h"

#include <cstdarg>
#include <cstring>
#include <syslog.h>

namespace {

constexpr size_t max_entries = 3;
constexpr size_t header = 10 + 5 * max_entries + 11;
constexpr size_t max_datagram = 100;

struct expectation {
	char texts[max_records][128];
	bool prefixed[max_records];
	size_t count;
};

expectation want;

void expect(bool prefixed, const char *format, ...) __attribute__((format(printf, 2, 3)));

void expect(bool prefixed, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int len = vsnprintf(want.texts[want.count], sizeof want.texts[0], format, ap);
	va_end(ap);
	if (len < 0 || static_cast<size_t>(len) >= sizeof want.texts[0])
		fail("an expected record did not fit");
	want.prefixed[want.count++] = prefixed;
}

// Bit by bit: the first `prefix` bits of the sender equal those of the entry.
bool in_entry(const uint8_t *sender, const uint8_t *entry, unsigned prefix)
{
	for (unsigned bit = 0; bit < prefix; bit++) {
		unsigned byte = bit / 8, shift = 7 - bit % 8;
		if ((sender[byte] >> shift & 1) != (entry[byte] >> shift & 1))
			return false;
	}
	return true;
}

struct schedule_input {
	uint32_t limit_ms; // 0: no schedule setting
	int64_t now;
	size_t pending;
};

// The slow reference: what one datagram of n bytes must produce.
trigger_verdict reference(const uint8_t *data, size_t n, uint32_t cookie, int level,
			  const uint8_t *sender, const uint8_t *entries, size_t count,
			  const schedule_input &sched, int64_t *fire_time)
{
	want.count = 0;
	if (n > 40)
		n = 40;
	if (n == 0) {
		if (level > 0)
			expect(true, ": Received multicast packet with no data\n");
		return verdict_ignore;
	}
	if (level > 1)
		expect(true, ": Processing multicast packet from: %u.%u.%u.%u\n", sender[0],
		       sender[1], sender[2], sender[3]);
	bool allowed = count == 0;
	for (size_t i = 0; i < count; i++)
		allowed = allowed || in_entry(sender, entries + 5 * i, entries[5 * i + 4] % 33);
	if (!allowed) {
		if (level > 0)
			expect(true,
			       ": Ignoring multicast packet from %u.%u.%u.%u: sender not allowed\n",
			       sender[0], sender[1], sender[2], sender[3]);
		return verdict_ignore;
	}
	if (n < 4)
		return verdict_ignore;
	if (level > 1) {
		for (size_t row = 0; row * 8 < n; row++) {
			for (size_t col = 0; col < 8; col++) {
				size_t i = row * 8 + col;
				if (i < n)
					expect(false, "0x%c%c ", "0123456789ABCDEF"[data[i] >> 4],
					       "0123456789ABCDEF"[data[i] & 15]);
				else
					expect(false, "     ");
			}
			for (size_t col = 0; col < 8; col++) {
				size_t i = row * 8 + col;
				if (i >= n)
					expect(false, " ");
				else if (data[i] < 32 || data[i] > 126)
					expect(false, ".");
				else
					expect(false, "%c", data[i]);
			}
			expect(false, "\n");
		}
	}
	uint32_t got = 0;
	for (size_t i = 0; i < 4; i++)
		got = got * 256 + data[i];
	if (level > 1)
		expect(true, ": Cookie in multicast packet 0x%X\n", got);
	if (got != cookie) {
		if (level > 0)
			expect(true, ": Ignoring multicast packet: cookies didn't match\n");
		return verdict_ignore;
	}
	if (sched.limit_ms == 0 || n < 12)
		return verdict_fire;
	unsigned __int128 time = 0;
	for (size_t i = 4; i < 12; i++)
		time = time * 256 + data[i];
	if (level > 1)
		expect(true, ": Fire time in multicast packet %llu\n",
		       static_cast<unsigned long long>(time));
	if (time == 0)
		return verdict_fire;
	const unsigned __int128 now = static_cast<uint64_t>(sched.now);
	// Past INT64_MAX a time cannot be told apart from INT64_MAX.
	const unsigned __int128 when = time > INT64_MAX ? INT64_MAX : time;
	*fire_time = static_cast<int64_t>(when);
	if (when <= now) {
		if (level > 0)
			expect(true, ": Scheduled trigger is %llu us late: firing at once\n",
			       static_cast<unsigned long long>((now - when) / 1000));
		return verdict_fire;
	}
	if (when > now + static_cast<unsigned __int128>(sched.limit_ms) * 1000000)
		return verdict_too_far;
	if (sched.pending >= 16)
		return verdict_queue_full;
	if (level > 0)
		expect(true, ": Trigger scheduled %llu us ahead, %zu pending\n",
		       static_cast<unsigned long long>((when - now) / 1000), sched.pending + 1);
	return verdict_schedule;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	uint8_t head[header] = {};
	memcpy(head, input, size < header ? size : header);
	const uint8_t *data = size > header ? input + header : nullptr;
	size_t n = size > header ? size - header : 0;
	if (n > max_datagram)
		return -1; // not added to the corpus

	static const int levels[] = {0, 1, 2, 3, -1, 100};
	const int level = levels[(head[0] & 0x7F) % 6];
	uint32_t cookie = 0;
	for (size_t i = 1; i <= 4; i++)
		cookie = cookie * 256 + head[i];
	if (head[0] & 0x80 && n >= 4)
		cookie = packet_cookie(data);
	in_addr sender;
	memcpy(&sender.s_addr, head + 5, 4);

	set_start_values();
	kelvaroconfig.debug_level = level;
	kelvaroconfig.payload = cookie;
	apply_defaults();
	// The list as the configuration file would have left it: network
	// addresses masked, in host byte order.
	const size_t count = head[9] % (max_entries + 1);
	const uint8_t *entries = head + 10;
	for (size_t i = 0; i < count; i++) {
		const uint8_t *e = entries + 5 * i;
		unsigned prefix = e[4] % 33;
		uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
		uint32_t address = static_cast<uint32_t>(e[0]) << 24 |
				   static_cast<uint32_t>(e[1]) << 16 |
				   static_cast<uint32_t>(e[2]) << 8 | e[3];
		kelvaroconfig.allow[i] = allow_entry{address & mask, mask};
	}
	kelvaroconfig.allow_count = static_cast<int32_t>(count);

	const uint8_t *h = head + 10 + 5 * max_entries;
	schedule_input sched{};
	sched.limit_ms = (static_cast<uint32_t>(h[0]) << 8 | h[1]) % 60001;
	uint64_t clock = 0;
	for (size_t i = 2; i < 10; i++)
		clock = clock << 8 | h[i];
	sched.now = static_cast<int64_t>(clock & INT64_MAX);
	sched.pending = h[10] % (max_pending + 1);
	kelvaroconfig.schedule_ms = sched.limit_ms ? static_cast<int32_t>(sched.limit_ms) : -1;

	// The daemon receives into a 40-byte buffer: give it exactly what the
	// receive would have kept, in a buffer of its own size, so that ASan sees
	// any read past it.
	uint8_t buffer[packet_size];
	size_t kept = n < packet_size ? n : packet_size;
	if (kept)
		memcpy(buffer, data, kept);
	uint8_t *heap = new uint8_t[kept ? kept : 1];
	memcpy(heap, buffer, kept);

	reset_records();
	int64_t fire_time = -1;
	trigger_verdict verdict =
		handle_datagram(heap, n, sender, sched.now, sched.pending, &fire_time);
	delete[] heap;

	int64_t expected_time = -1;
	trigger_verdict expected = reference(buffer, n, cookie, level, head + 5, entries, count,
					     sched, &expected_time);
	if (verdict != expected)
		fail("decision %d, expected %d (n=%zu level=%d)", verdict, expected, n, level);
	if ((verdict == verdict_schedule || verdict == verdict_too_far) &&
	    fire_time != expected_time)
		fail("fire time %lld, expected %lld", static_cast<long long>(fire_time),
		     static_cast<long long>(expected_time));
	if (records_overflowed)
		fail("a record did not fit");
	if (record_count != want.count)
		fail("%zu records, expected %zu (n=%zu level=%d)", record_count, want.count, n,
		     level);
	for (size_t i = 0; i < record_count; i++) {
		const log_record &r = records[i];
		if (r.priority != LOG_INFO)
			fail("record %zu at priority %d", i, r.priority);
		const char *text = want.prefixed[i] ? after_prefix(r.text, "verdict.cpp") : r.text;
		if (!text || strcmp(text, want.texts[i]) != 0)
			fail("record %zu is \"%s\", expected \"%s\"", i, r.text, want.texts[i]);
	}
	return 0;
}
