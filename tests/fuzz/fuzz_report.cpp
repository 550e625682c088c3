// The senders' reading of a report, against a reference written out from
// the layout: the same datagrams are reports, with the same fields, with a
// key and without; a report read back is built to the very same bytes; and
// fields built into a report are read back as they were, when the layout can
// hold them.
//
// Input: byte 0 flags: bit 0 reads with the key, bit 1 puts the right tag in
// bytes 64..79 of the datagram first (so that the rest of a signed report is
// reached); bytes 1-32 the key; the rest, up to 100 bytes, is the datagram.
#include "capture.h"
#include "reference.h"
#include "report.h"

#include <cstring>

namespace {

constexpr size_t header = 33;
constexpr size_t max_datagram = 100;

bool same_fields(const report_fields &a, const report_fields &b)
{
	return a.cookie == b.cookie && a.fire_time == b.fire_time && a.outcome == b.outcome &&
	       a.detail == b.detail && a.clock == b.clock && a.time == b.time &&
	       a.clock_error_us == b.clock_error_us && strcmp(a.name, b.name) == 0;
}

// Fields taken straight from the datagram's bytes, whatever they hold.
report_fields raw_fields(const uint8_t *data)
{
	report_fields f;
	f.cookie = packet_cookie(data + 4);
	f.fire_time = packet_fire_time(data + 8);
	f.outcome = data[16];
	f.detail = data[17];
	f.clock = data[18];
	f.time = packet_fire_time(data + 20);
	f.clock_error_us = packet_cookie(data + 28);
	memcpy(f.name, data + 32, report_name_size);
	f.name[report_name_size] = '\0';
	return f;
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
	const uint8_t *key = head + 1;
	hmac_sha256_ctx keyed, scratch;
	hmac_sha256_set_key(&keyed, key_size, key);
	const bool with_key = head[0] & 1;
	if ((head[0] & 2) && n >= report_signed_size) {
		hmac_sha256_ctx ctx = keyed;
		hmac_sha256_update(&ctx, report_size, data);
		hmac_sha256_digest(&ctx, tag_size, data + report_size);
	}

	report_fields got, want;
	memset(&got, 0x5A, sizeof got);
	const bool is = parse_report(data, n, with_key ? &keyed : nullptr, &scratch, &got);
	const bool ref = ref_report(data, n, with_key ? key : nullptr, &want);
	if (is != ref)
		fail("parse_report says %d, the reference %d, for %zu bytes", is, ref, n);
	if (is) {
		if (!same_fields(got, want))
			fail("parse_report's fields differ from the reference's");
		if (!outcome_text(got.outcome) || !clock_text(got.clock) ||
		    (!detail_text(got.outcome, got.detail) && got.outcome != outcome_failed))
			fail("a report read has no words: outcome %u detail %u clock %u",
			     got.outcome, got.detail, got.clock);
		uint8_t built[report_signed_size];
		const size_t length =
			build_report(got, with_key ? &keyed : nullptr, &scratch, built);
		if (length != n || memcmp(built, data, n) != 0)
			fail("a report read back is built to other bytes");
	}

	// The other way: fields from any bytes, built, then read.
	if (n >= report_size) {
		const report_fields raw = raw_fields(data);
		uint8_t built[report_signed_size];
		const size_t length =
			build_report(raw, with_key ? &keyed : nullptr, &scratch, built);
		if (length != (with_key ? report_signed_size : report_size))
			fail("build_report made %zu bytes", length);
		report_fields back, ref_back;
		const bool read =
			parse_report(built, length, with_key ? &keyed : nullptr, &scratch, &back);
		if (read != ref_report(built, length, with_key ? key : nullptr, &ref_back))
			fail("a built report is read otherwise than by the reference");
		// A name that the layout can hold comes back whole.
		if (read && !same_fields(back, raw))
			fail("a built report is read back with other fields");
	}
	return 0;
}
