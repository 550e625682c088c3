// The per-datagram path of a listener with a key, against a reference
// written out from the packet rules: no datagram of any content fires or is
// scheduled without the right tag, a fresh time and a tag not yet accepted,
// and no record, at any debug level, shows the key.
//
// Input: byte 0 picks the debug level (bit 7: the cookie is the datagram's
// own first four bytes, so that matches are common); bytes 1-2 the schedule
// limit (modulo 60001 ms, 0 for none); bytes 3-10 the clock (CLOCK_REALTIME
// in ns, top bit cleared); byte 11 the number of pending triggers (modulo
// 17); byte 12 flags: bit 0 signs the datagram with the right tag, bit 1
// sets its fire time to the clock plus bytes 13-16 (signed, in units of
// 32 ns), bit 2 delivers it a second time, (byte 12 >> 3) * 125 ms later;
// bytes 17-48 the key; the rest, up to 100 bytes, is the datagram.
#include "capture.h"
#include "auth.h"
#include "convert.h"
#include "settings.h"
#include "verdict.h"
#include "reference.h"

#include <cstring>
#include <syslog.h>

namespace {

constexpr size_t header = 49;
constexpr size_t max_datagram = 100;

trigger_auth auth;

void check_no_key(const uint8_t key[key_size])
{
	char hex[2 * key_size + 1];
	char upper[2 * key_size + 1];
	for (size_t i = 0; i < key_size; i++) {
		snprintf(hex + 2 * i, 3, "%02x", key[i]);
		snprintf(upper + 2 * i, 3, "%02X", key[i]);
	}
	for (size_t i = 0; i < record_count; i++)
		if (strstr(records[i].text, hex) || strstr(records[i].text, upper))
			fail("record %zu shows the key: %s", i, records[i].text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	uint8_t head[header] = {};
	memcpy(head, input, size < header ? size : header);
	size_t n = size > header ? size - header : 0;
	if (n > max_datagram)
		return -1; // not added to the corpus
	uint8_t data[max_datagram] = {};
	if (n)
		memcpy(data, input + header, n);

	static const int levels[] = {0, 1, 2, 3, -1, 100};
	const int level = levels[(head[0] & 0x7F) % 6];
	const uint32_t limit_ms = (static_cast<uint32_t>(head[1]) << 8 | head[2]) % 60001;
	uint64_t clock = 0;
	for (size_t i = 3; i < 11; i++)
		clock = clock << 8 | head[i];
	const int64_t now = static_cast<int64_t>(clock & INT64_MAX);
	const size_t pending = head[11] % (max_pending + 1);
	const uint8_t flags = head[12];
	const uint8_t *key = head + 17;

	if (flags & 2 && n >= fire_time_end) {
		const int32_t units =
			static_cast<int32_t>(static_cast<uint32_t>(head[13]) << 24 |
					     static_cast<uint32_t>(head[14]) << 16 |
					     static_cast<uint32_t>(head[15]) << 8 | head[16]);
		const __int128 t = static_cast<__int128>(now) + static_cast<__int128>(units) * 32;
		store_fire_time(data + 4, t < 0 ? 0 : static_cast<uint64_t>(t));
	}
	if (flags & 1 && n >= tag_end) {
		hmac_sha256_ctx ctx;
		hmac_sha256_set_key(&ctx, key_size, key);
		hmac_sha256_update(&ctx, fire_time_end, data);
		hmac_sha256_digest(&ctx, tag_size, data + fire_time_end);
	}
	uint32_t cookie = static_cast<uint32_t>(default_payload);
	if (head[0] & 0x80 && n >= 4)
		cookie = packet_cookie(data);

	set_start_values();
	kelvaroconfig.debug_level = level;
	kelvaroconfig.payload = cookie;
	kelvaroconfig.schedule_ms = limit_ms ? static_cast<int32_t>(limit_ms) : -1;
	apply_defaults();
	memset(&auth, 0, sizeof auth);
	hmac_sha256_set_key(&auth.keyed, key_size, key);

	ref_accepted accepted{};
	const int deliveries = flags & 4 ? 2 : 1;
	for (int d = 0; d < deliveries; d++) {
		const int64_t later = (flags >> 3) * 125000000LL;
		const int64_t at = d == 0 || now > INT64_MAX - later ? now : now + later;
		// Exactly what the receive would have kept, in a buffer of its own
		// size, so that ASan sees any read past it.
		const size_t kept = n < packet_size ? n : packet_size;
		uint8_t *heap = new uint8_t[kept ? kept : 1];
		memcpy(heap, data, kept);
		reset_records();
		int64_t fire_time = -1;
		const trigger_verdict verdict =
			handle_datagram(heap, n, in_addr{}, at, pending, &fire_time, &auth);
		delete[] heap;

		int64_t expected_time = -1;
		const trigger_verdict expected = ref_signed(data, n, cookie, key, limit_ms, at,
							    pending, &accepted, &expected_time);
		if (verdict != expected)
			fail("delivery %d: decision %d, expected %d (n=%zu)", d, verdict, expected,
			     n);
		if ((verdict == verdict_fire || verdict == verdict_schedule) &&
		    !ref_tag_right(data, key))
			fail("delivery %d: accepted without the right tag", d);
		if (verdict != verdict_ignore && fire_time != expected_time)
			fail("fire time %lld, expected %lld", static_cast<long long>(fire_time),
			     static_cast<long long>(expected_time));
		if (records_overflowed)
			fail("a record did not fit");
		check_no_key(key);
	}
	return 0;
}
