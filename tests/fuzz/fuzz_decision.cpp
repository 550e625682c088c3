// The whole decision on a datagram, decide_datagram, against ref_decide
// (reference.cpp): payload and group cookies, the queue of waiting triggers
// and its copies, require_sync with a clock that is synchronised, is not or
// cannot tell, the start of the run, and the tags of signed triggers over
// several deliveries on two clocks, the realtime one stepping back and
// forth, the monotonic one only forth. The verdict, the cookie, the carried
// fire time and the fire time are compared; no decision may write a record
// at debug level 0 or one that does not fit, and the clock is asked only
// about a trigger with a fire time under require_sync.
//
// Input (header, then up to 100 bytes of datagram):
//   0      bits 0-2 debug level, bit 3 key, bit 4 require_sync, bits 5-6 the
//          clock (synchronised, not, cannot tell, nobody to ask), bit 7 an
//          allow list of the one host 10.0.0.1
//   1      bits 0-3 groups (modulo 9), bit 4 the sender is 10.0.0.2, not
//          10.0.0.1; bits 5-7 deliveries - 1 (modulo 4)
//   2-3    schedule limit, modulo 60001 ms (0: none)
//   4-11   CLOCK_REALTIME of the first arrival, top bit cleared
//   12-15  CLOCK_MONOTONIC of the first arrival, in units of 65536 ns
//   16-17  start of the run: signed, in 100 ms before or after the first
//          arrival; 0x8000: none known
//   18     the key's seed
//   19     tags accepted before: bits 0-1 none or the table full but for
//          bits 2-3 entries; bits 4-5 how they stand (live on both clocks,
//          realtime passed, both passed, monotonic passed)
//   20     waiting triggers, modulo 17
//   21-52  16 waiting triggers, 2 bytes each: the cookie (see pick_cookie)
//          and the time (bit 7: the datagram's own fire time; else the
//          first arrival plus a signed 7-bit count of 100 ms)
//   53-61  3 later deliveries, 3 bytes each: realtime step (signed, 250 ms
//          units), monotonic step (250 ms units) and what changes: bit 0
//          the cookie becomes pick_cookie(bits 2-6), bit 7 a relative fire
//          time follows the realtime clock, bit 1 signed again
//   62     the datagram's cookie: pick_cookie, or bits 0-1 == 3 keeps its own
//   63-66  with bit 1 of byte 67: its fire time is the first arrival plus
//          these, signed, in units of 32 ns
//   67     bit 0 signed with the key, bit 1 fire time relative to the clock
//   68-99  8 group cookies; 100-103 the payload
#include "capture.h"
#include "auth.h"
#include "convert.h"
#include "settings.h"
#include "reference.h"
#include "verdict.h"

#include <arpa/inet.h>
#include <cstring>
#include <syslog.h>

namespace {

constexpr size_t header = 104;
constexpr size_t max_datagram = 100;
constexpr int64_t step_ns = 250000000;

trigger_auth auth;
ref_tag_memory memory;
int clock_questions;

bool in_sync()
{
	clock_questions++;
	return true;
}

bool out_of_sync()
{
	clock_questions++;
	return false;
}

uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// 0: the payload, 1: a group (the payload when there is none), 2: a cookie
// of neither, 3: `own`.
uint32_t pick_cookie(uint8_t selector, const ref_world &w, uint32_t own)
{
	switch (selector & 3) {
	case 0:
		return w.payload;
	case 1:
		return w.group_count ? w.groups[(selector >> 2) % w.group_count] : w.payload;
	case 2:
		return 0xDEAD0000u | selector;
	default:
		return own;
	}
}

// a + b, held at the ends of the range: the clocks read near INT64_MAX too.
int64_t plus(int64_t a, int64_t b)
{
	int64_t sum;
	if (__builtin_add_overflow(a, b, &sum))
		return b > 0 ? INT64_MAX : INT64_MIN;
	return sum;
}

// `now` plus a signed count of 32 ns at p, 0 below 0.
uint64_t relative_time(int64_t now, const uint8_t *p)
{
	const auto units = static_cast<int32_t>(be32(p));
	const __int128 t = static_cast<__int128>(now) + static_cast<__int128>(units) * 32;
	return t < 0 ? 0 : static_cast<uint64_t>(t);
}

void sign(uint8_t *data, const uint8_t *key)
{
	hmac_sha256_ctx ctx;
	hmac_sha256_set_key(&ctx, key_size, key);
	hmac_sha256_update(&ctx, fire_time_end, data);
	hmac_sha256_digest(&ctx, tag_size, data + fire_time_end);
}

// The same entries in the daemon's table and in the reference's memory.
void fill_tags(uint8_t mode, int64_t now, int64_t mono)
{
	memory.count = 0;
	if ((mode & 3) == 0)
		return;
	const size_t room = (mode >> 2) & 3;
	const int kind = (mode >> 4) & 3;
	const int64_t later = 10000000000LL;
	const int64_t expiry = kind == 0 || kind == 3 ? plus(now, later) : now - 1;
	const int64_t mono_expiry = kind == 0 || kind == 1 ? plus(mono, later)
				    : kind == 2            ? mono
							   : mono - 1;
	for (size_t i = 0; i + room < max_tags; i++) {
		uint8_t tag[tag_size] = {0xF0, static_cast<uint8_t>(i),
					 static_cast<uint8_t>(i >> 8)};
		tag_record(&auth.accepted, tag, expiry, mono_expiry);
		memcpy(memory.tag[memory.count], tag, tag_size);
		memory.until[memory.count] = expiry;
		memory.mono_until[memory.count] = mono_expiry;
		memory.count++;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	uint8_t head[header] = {};
	memcpy(head, input, size < header ? size : header);
	const size_t n = size > header ? size - header : 0;
	if (n > max_datagram)
		return -1; // not added to the corpus
	uint8_t data[max_datagram] = {};
	if (n)
		memcpy(data, input + header, n);

	static const int levels[] = {0, 1, 2, 3, -1, 100};
	const int level = levels[(head[0] & 7) % 6];
	const bool with_key = head[0] & 8;
	const int clock_state = (head[0] >> 5) & 3;
	uint8_t key[key_size];
	for (size_t i = 0; i < key_size; i++)
		key[i] = static_cast<uint8_t>(head[18] ^ (i * 37));

	ref_world world{};
	world.payload = be32(head + 100);
	world.group_count = (head[1] & 15) % 9;
	for (int i = 0; i < world.group_count; i++)
		world.groups[i] = be32(head + 68 + 4 * i);
	world.allow_one = head[0] & 0x80;
	world.allowed = 0x0A000001;
	world.limit_ms = (static_cast<uint32_t>(head[2]) << 8 | head[3]) % 60001;
	world.key = with_key ? key : nullptr;
	world.require_sync = head[0] & 0x10;
	world.clock_in_sync = clock_state == 0;
	const uint32_t sender = head[1] & 0x10 ? 0x0A000002 : 0x0A000001;

	uint64_t clock = 0;
	for (size_t i = 4; i < 12; i++)
		clock = clock << 8 | head[i];
	int64_t now = static_cast<int64_t>(clock & INT64_MAX);
	int64_t mono = static_cast<int64_t>(be32(head + 12)) << 16;
	const auto run_units =
		static_cast<int16_t>(static_cast<uint16_t>(head[16] << 8 | head[17]));
	world.run_start =
		run_units == INT16_MIN ? INT64_MIN : plus(now, int64_t{run_units} * 100000000);

	// The datagram as it is first sent.
	if (head[67] & 2 && n >= fire_time_end)
		store_fire_time(data + 4, relative_time(now, head + 63));
	if (n >= 4) {
		const uint32_t cookie = pick_cookie(head[62], world, be32(data));
		for (int i = 0; i < 4; i++)
			data[i] = static_cast<uint8_t>(cookie >> (24 - 8 * i));
	}
	if (head[67] & 1 && n >= tag_end)
		sign(data, key);

	set_start_values();
	kelvaroconfig.debug_level = level;
	kelvaroconfig.payload = world.payload;
	kelvaroconfig.schedule_ms = world.limit_ms ? static_cast<int32_t>(world.limit_ms) : -1;
	kelvaroconfig.group_count = world.group_count;
	memcpy(kelvaroconfig.groups, world.groups, sizeof world.groups);
	if (world.allow_one) {
		kelvaroconfig.allow[0] = allow_entry{world.allowed, 0xFFFFFFFF};
		kelvaroconfig.allow_count = 1;
	}
	kelvaroconfig.require_sync = world.require_sync ? 1 : 0;
	apply_defaults();
	// The harness chose the groups apart from the payload's own rule: give
	// the daemon the list the configuration would have left.
	kelvaroconfig.group_count = world.group_count;
	memcpy(kelvaroconfig.groups, world.groups, sizeof world.groups);
	memset(&auth, 0, sizeof auth);
	hmac_sha256_set_key(&auth.keyed, key_size, key);
	fill_tags(head[19], now, mono);

	// The queue, the same for both; a trigger leaves it when its time comes.
	pending_trigger queue[max_pending];
	ref_waiting waiting[max_pending];
	size_t waiting_count = head[20] % (max_pending + 1);
	const uint64_t own_time = n >= fire_time_end ? packet_fire_time(data + 4) : 0;
	const int64_t own_when = own_time > INT64_MAX ? INT64_MAX : static_cast<int64_t>(own_time);
	for (size_t i = 0; i < waiting_count; i++) {
		const uint8_t *e = head + 21 + 2 * i;
		const auto offset = static_cast<int8_t>(static_cast<uint8_t>(e[1] << 1)) / 2;
		waiting[i].cookie = pick_cookie(e[0], world, n >= 4 ? be32(data) : 0);
		waiting[i].when = e[1] & 0x80 ? own_when : plus(now, int64_t{offset} * 100000000);
	}

	const int deliveries = 1 + (head[1] >> 5) % 4;
	for (int d = 0; d < deliveries; d++) {
		if (d > 0) {
			const uint8_t *s = head + 53 + 3 * (d - 1);
			const int64_t step = static_cast<int8_t>(s[0]) * step_ns;
			now = plus(now, step) < 0 ? 0 : plus(now, step);
			mono += s[1] * step_ns;
			if (s[2] & 0x80 && head[67] & 2 && n >= fire_time_end)
				store_fire_time(data + 4, relative_time(now, head + 63));
			if (s[2] & 1 && n >= 4) {
				const uint32_t cookie =
					pick_cookie((s[2] >> 2) & 0x1F, world, be32(data));
				for (int i = 0; i < 4; i++)
					data[i] = static_cast<uint8_t>(cookie >> (24 - 8 * i));
			}
			if (s[2] & 2 && n >= tag_end)
				sign(data, key);
			// What has fallen due has fired and left the queue.
			size_t kept = 0;
			for (size_t i = 0; i < waiting_count; i++)
				if (waiting[i].when > now)
					waiting[kept++] = waiting[i];
			waiting_count = kept;
		}
		for (size_t i = 0; i < waiting_count; i++)
			queue[i] =
				pending_trigger{waiting[i].when, waiting[i].cookie, sockaddr_in{}};

		const size_t kept = n < packet_size ? n : packet_size;
		auto *heap = new uint8_t[kept ? kept : 1];
		memcpy(heap, data, kept);
		decision_input in{};
		in.now = now;
		in.pending = waiting_count ? queue : nullptr;
		in.pending_count = waiting_count;
		in.auth = with_key ? &auth : nullptr;
		in.run_start = world.run_start;
		in.monotonic = mono;
		in.synchronised = clock_state == 3   ? nullptr
				  : clock_state == 0 ? in_sync
						     : out_of_sync;
		const int64_t unset = -12345;
		decision_output out{0xFFFFFFFF, ~uint64_t{0}, unset};
		clock_questions = 0;
		reset_records();
		const trigger_verdict verdict =
			decide_datagram(heap, n, in_addr{htonl(sender)}, in, &out);
		delete[] heap;

		const ref_arrival arrival{now, mono, sender, waiting, waiting_count};
		const ref_result want = ref_decide(data, n, world, arrival, &memory);
		if (verdict != want.verdict)
			fail("delivery %d: decision %d, expected %d (n=%zu)", d, verdict,
			     want.verdict, n);
		if (verdict != verdict_ignore) {
			if (out.cookie != want.cookie)
				fail("delivery %d: cookie 0x%X, expected 0x%X", d, out.cookie,
				     want.cookie);
			if (out.carried != want.carried)
				fail("delivery %d: carried %llu, expected %llu", d,
				     static_cast<unsigned long long>(out.carried),
				     static_cast<unsigned long long>(want.carried));
			if (want.carried != 0 && out.fire_time != want.fire_time)
				fail("delivery %d: fire time %lld, expected %lld", d,
				     static_cast<long long>(out.fire_time),
				     static_cast<long long>(want.fire_time));
		}
		if (clock_questions > (want.clock_asked ? 1 : 0))
			fail("delivery %d: the clock was asked %d times", d, clock_questions);
		if (want.clock_asked && clock_state != 3 && clock_questions == 0)
			fail("delivery %d: decided on a fire time without asking the clock", d);
		if (records_overflowed)
			fail("delivery %d: a record did not fit", d);
		if (level <= 0 && record_count != 0)
			fail("delivery %d: %zu records at debug level %d", d, record_count, level);
		if (verdict == verdict_duplicate && level >= 1) {
			char line[128];
			snprintf(line, sizeof line,
				 ": Trigger scheduled %lld us ahead is pending already: not "
				 "scheduled again\n",
				 static_cast<long long>((out.fire_time - now) / 1000));
			const char *text = record_count
						   ? after_prefix(records[record_count - 1].text,
								  "verdict.cpp")
						   : nullptr;
			if (!text || strcmp(text, line) != 0)
				fail("delivery %d: a copy without the line \"%s\"", d, line);
		}
		if (verdict == verdict_schedule && waiting_count < max_pending)
			waiting[waiting_count++] = ref_waiting{out.cookie, out.fire_time};
	}
	return 0;
}
