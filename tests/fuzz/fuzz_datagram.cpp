// The per-datagram path of the listener, at every debug level, against a
// reference written out from the packet rules: the decision, and every log
// record with its exact text, in order.
//
// Input: byte 0 picks the debug level, bytes 1-4 the configured cookie (or,
// when bit 7 of byte 0 is set, the datagram's own first four bytes, so that
// matches are common), bytes 5-8 the sender; the rest, up to 100 bytes, is
// the datagram.
#include "capture.h"
#include "kelvaro.h"

#include <cstdarg>
#include <cstring>

namespace
{

constexpr size_t header = 9;
constexpr size_t max_datagram = 100;

struct expectation {
	char texts[max_records][64];
	bool prefixed[max_records];
	size_t count;
};

expectation want;

void expect(bool prefixed, const char *format, ...) __attribute__((format(printf, 2, 3)));

void expect(bool prefixed, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vsnprintf(want.texts[want.count], sizeof want.texts[0], format, ap);
	va_end(ap);
	want.prefixed[want.count++] = prefixed;
}

// The slow reference: what one datagram of n bytes must produce.
bool reference(const uint8_t *data, size_t n, uint32_t cookie, int level, const uint8_t *sender)
{
	want.count = 0;
	if (n > 40)
		n = 40;
	if (n == 0) {
		if (level > 0)
			expect(true, ": Received multicast packet with no data\n");
		return false;
	}
	if (level > 1)
		expect(true, ": Processing multicast packet from: %u.%u.%u.%u\n", sender[0],
		       sender[1], sender[2], sender[3]);
	if (n < 4)
		return false;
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
	if (got == cookie)
		return true;
	if (level > 0)
		expect(true, ": Ignoring multicast packet: cookies didn't match\n");
	return false;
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
	bool fired = handle_datagram(heap, n, sender);
	delete[] heap;

	bool expected = reference(buffer, n, cookie, level, head + 5);
	if (fired != expected)
		fail("decision %d, expected %d (n=%zu level=%d)", fired, expected, n, level);
	if (records_overflowed)
		fail("a record did not fit");
	if (record_count != want.count)
		fail("%zu records, expected %zu (n=%zu level=%d)", record_count, want.count, n,
		     level);
	for (size_t i = 0; i < record_count; i++) {
		const log_record &r = records[i];
		if (r.priority != LOG_INFO)
			fail("record %zu at priority %d", i, r.priority);
		const char *text = want.prefixed[i] ? after_prefix(r.text, "listener.cpp") : r.text;
		if (!text || strcmp(text, want.texts[i]) != 0)
			fail("record %zu is \"%s\", expected \"%s\"", i, r.text, want.texts[i]);
	}
	return 0;
}
