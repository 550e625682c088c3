// The daemon's decision on a status query, against a reference written out
// from the layout: only a query of the exact size, the magic, version 1,
// zero bytes 5 to 7, an allowed sender, the right tag with a key and a
// cookie of this board's is answered; every other is ignored for the first
// of those it breaks, with its debug line at level 1 and none at level 0.
// And the answer to it is built at the layout's offsets, its tag right.
//
// Input: byte 0 flags: bit 0 a key, bit 1 the right tag put in bytes
// 128..143 first, bit 2 an allow list that leaves the sender out, bit 3
// debug level 1, bit 4 the query's cookie set to the payload; bytes 1-32
// the key; bytes 33-40 the payload and a group; 41-96 the answer's fields;
// the rest, up to 200 bytes, the datagram (its first four bytes are the
// magic always, as the listener sends only such datagrams here).
#include "capture.h"
#include "auth.h"
#include "convert.h"
#include "settings.h"
#include "status.h"

#include <arpa/inet.h>
#include <cstring>
#include <nettle/hmac.h>

namespace {

constexpr size_t header = 97;
constexpr size_t max_datagram = 200;

trigger_auth auth;

uint32_t be32(const uint8_t *p)
{
	return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t be64(const uint8_t *p)
{
	return uint64_t{be32(p)} << 32 | be32(p + 4);
}

void hmac_of(const uint8_t *key, const uint8_t *data, size_t n, uint8_t out[16])
{
	hmac_sha256_ctx c;
	hmac_sha256_set_key(&c, key_size, key);
	hmac_sha256_update(&c, n, data);
	hmac_sha256_digest(&c, 16, out);
}

query_verdict reference(const uint8_t *d, size_t n, bool allowed, const uint8_t *key,
			uint32_t payload, uint32_t group)
{
	if (!allowed)
		return query_sender;
	if (n != (key ? 144u : 128u))
		return query_size;
	if (d[4] != 1 || d[5] || d[6] || d[7])
		return query_version;
	if (key) {
		uint8_t tag[16];
		hmac_of(key, d, 128, tag);
		if (memcmp(tag, d + 128, 16) != 0)
			return query_tag;
	}
	const uint32_t cookie = be32(d + 24);
	if (cookie != 0 && cookie != payload && cookie != group)
		return query_cookie;
	return query_answer;
}

void check_answer(const uint8_t *query, const uint8_t *f, const uint8_t *key)
{
	status_fields fields{};
	fields.clock = f[0] % 3;
	fields.flags = f[1] & 0x7F;
	fields.pending = f[2] % 17;
	fields.t2 = be64(f + 3);
	fields.t3 = be64(f + 11);
	fields.clock_error_us = be32(f + 19);
	fields.max_error_us = be32(f + 23);
	fields.up_s = be32(f + 27);
	fields.payload = be32(f + 31);
	fields.margin_us = be32(f + 35);
	fields.fired = be32(f + 39);
	fields.refused = be32(f + 43);
	fields.failed = be32(f + 47);
	fields.duplicates = be32(f + 51) ^ 0x5A5A5A5A;
	fields.last_edge = be64(f + 3) ^ be64(f + 11);
	strncpy0(fields.name, "cam-07 <&\"'>", sizeof fields.name);
	strncpy0(fields.software, "1.2.3", sizeof fields.software);
	hmac_sha256_ctx scratch;
	uint8_t out[status_signed_size];
	const size_t n = build_status_answer(query, fields, key ? &auth.keyed : nullptr,
					     key ? &scratch : nullptr, out);
	if (n != (key ? 144u : 128u))
		fail("answer of %zu bytes", n);
	const bool same = be32(out) == 0x4B565341 && out[4] == 1 && out[5] == fields.clock &&
			  out[6] == fields.flags && out[7] == fields.pending &&
			  memcmp(out + 8, query + 8, 16) == 0 && be64(out + 24) == fields.t2 &&
			  be64(out + 32) == fields.t3 && be32(out + 40) == fields.clock_error_us &&
			  be32(out + 44) == fields.max_error_us && be32(out + 48) == fields.up_s &&
			  be32(out + 52) == fields.payload && be32(out + 56) == fields.margin_us &&
			  be32(out + 60) == fields.fired && be32(out + 64) == fields.refused &&
			  be32(out + 68) == fields.failed && be32(out + 72) == fields.duplicates &&
			  be64(out + 76) == fields.last_edge &&
			  memcmp(out + 84, "cam-07 <&\"'>", 12) == 0 && out[96] == 0 &&
			  out[115] == 0 && memcmp(out + 116, "1.2.3", 5) == 0 && out[121] == 0 &&
			  out[127] == 0;
	if (!same)
		fail("answer not at the layout's offsets");
	if (key) {
		uint8_t tag[16];
		hmac_of(key, out, 128, tag);
		if (memcmp(tag, out + 128, 16) != 0)
			fail("answer's tag wrong");
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	uint8_t head[header] = {};
	memcpy(head, input, size < header ? size : header);
	const size_t n = size > header ? size - header : 0;
	if (n > max_datagram)
		return -1;
	uint8_t data[max_datagram + 4] = {};
	if (n)
		memcpy(data, input + header, n);
	const size_t length = n < 4 ? 4 : n;
	data[0] = 0x4B;
	data[1] = 0x56;
	data[2] = 0x53;
	data[3] = 0x51;
	const uint8_t flags = head[0];
	const uint8_t *key = flags & 1 ? head + 1 : nullptr;
	const uint32_t payload = be32(head + 33);
	const uint32_t group = be32(head + 37);
	if (flags & 16)
		memcpy(data + 24, head + 33, 4);
	if (key) {
		hmac_sha256_set_key(&auth.keyed, key_size, key);
		if ((flags & 2) && length >= 144)
			hmac_of(key, data, 128, data + 128);
	}

	set_start_values();
	kelvaroconfig.debug_level = flags & 8 ? 1 : 0;
	kelvaroconfig.payload = payload;
	kelvaroconfig.groups[0] = group;
	kelvaroconfig.group_count = group != payload ? 1 : 0;
	const bool excluded = flags & 4;
	if (excluded) {
		kelvaroconfig.allow_count = 1;
		kelvaroconfig.allow[0] = allow_entry{0x0A000000, 0xFF000000}; // 10.0.0.0/8
	}
	in_addr sender;
	inet_pton(AF_INET, "192.168.1.7", &sender);

	reset_records();
	const query_verdict got = decide_query(data, length, sender, key ? &auth : nullptr);
	const query_verdict want = reference(data, length, !excluded, key, payload,
					     kelvaroconfig.group_count ? group : payload);
	if (got != want)
		fail("decision %d, the reference's %d", got, want);
	const size_t lines = got == query_answer || kelvaroconfig.debug_level < 1 ? 0 : 1;
	if (record_count != lines || records_overflowed)
		fail("%zu records for decision %d at level %d", record_count, got,
		     kelvaroconfig.debug_level);
	if (lines && !after_prefix(records[0].text, "status.cpp"))
		fail("record without the prefix: %s", records[0].text);
	if (got == query_answer)
		check_answer(data, head + 41, key);
	return 0;
}
