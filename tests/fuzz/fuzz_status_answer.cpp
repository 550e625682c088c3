// The sender's reading of a status answer, against a reference written out
// from the layout: the same datagrams are answers, with the same fields,
// with a key and without.
//
// Input: byte 0 flags: bit 0 reads with the key, bit 1 puts the right tag in
// bytes 128..143 first; bytes 1-32 the key; the rest, up to 160 bytes, is
// the datagram.
#include "capture.h"
#include "status_answer.h"

#include <cstring>

namespace {

// Reads one datagram twice, with parse_status_answer and with a plain reader that spells out every
// offset, and fails when the two disagree on acceptance or, for an accepted datagram, on a field.
// The input splits into a 33-byte head, one flag byte and a 32-byte key, and the datagram itself.
// Any signing happens before either reader runs, so both see the same bytes. Fields are compared
// only after acceptance, since ref_answer fills its result completely only when it returns true.
constexpr size_t header = 33;
constexpr size_t max_datagram = 160;

uint64_t number(const uint8_t *data, size_t bytes)
{
	// Most significant byte first: 00 00 01 02 gives 258. Eight bytes fill the value exactly, so
	// nothing is lost for the widest fields.
	uint64_t value = 0;
	for (size_t i = 0; i < bytes; i++)
		value = value * 256 + data[i];
	return value;
}

// Printable, then zero bytes only; copied terminated.
bool text(const uint8_t *field, size_t size, char *out)
{
	size_t end = 0;
	while (end < size && field[end] != 0)
		end++;
	for (size_t i = 0; i < end; i++)
		if (field[i] < 0x20 || field[i] > 0x7E)
			return false;
	for (size_t i = end; i < size; i++)
		if (field[i] != 0)
			return false;
	// out needs size + 1 bytes: a name that fills all 32 bytes has no zero of its own, and this
	// supplies the terminator that strcmp in same() relies on.
	memset(out, 0, size + 1);
	memcpy(out, field, end);
	return true;
}

bool ref_answer(const uint8_t *data, size_t n, const uint8_t *key, status_answer *a)
{
	// The size must fit the key exactly: 144 bytes without a key are refused, and so are 128 with
	// one.
	if (n != (key ? 144u : 128u))
		return false;
	if (key) {
		hmac_sha256_ctx ctx;
		hmac_sha256_set_key(&ctx, 32, key);
		hmac_sha256_update(&ctx, 128, data);
		uint8_t full[32];
		hmac_sha256_digest(&ctx, sizeof full, full);
		// Only the first 16 of the digest's 32 bytes are carried as the tag.
		if (memcmp(full, data + 128, 16) != 0)
			return false;
	}
	if (number(data, 4) != 0x4B565341 || data[4] != 1 || data[5] > 2)
		return false;
	if (!text(data + 84, 32, a->name) || !text(data + 116, 12, a->software))
		return false;
	a->clock = data[5];
	a->flags = data[6];
	a->pending = data[7];
	a->id = number(data + 8, 8);
	a->t1 = number(data + 16, 8);
	a->t2 = number(data + 24, 8);
	a->t3 = number(data + 32, 8);
	uint32_t *words[] = {&a->clock_error_us, &a->max_error_us, &a->up_s,
			     &a->payload,        &a->margin_us,    &a->fired,
			     &a->refused,        &a->failed,       &a->duplicates};
	// The last word, i = 8, covers bytes 72 to 75, so last_edge follows directly at 76.
	for (size_t i = 0; i < 9; i++)
		*words[i] = static_cast<uint32_t>(number(data + 40 + 4 * i, 4));
	a->last_edge = number(data + 76, 8);
	return true;
}

bool same(const status_answer &a, const status_answer &b)
{
	return a.clock == b.clock && a.flags == b.flags && a.pending == b.pending && a.id == b.id &&
	       a.t1 == b.t1 && a.t2 == b.t2 && a.t3 == b.t3 &&
	       a.clock_error_us == b.clock_error_us && a.max_error_us == b.max_error_us &&
	       a.up_s == b.up_s && a.payload == b.payload && a.margin_us == b.margin_us &&
	       a.fired == b.fired && a.refused == b.refused && a.failed == b.failed &&
	       a.duplicates == b.duplicates && a.last_edge == b.last_edge &&
	       strcmp(a.name, b.name) == 0 && strcmp(a.software, b.software) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	uint8_t head[header] = {};
	memcpy(head, input, size < header ? size : header);
	size_t n = size > header ? size - header : 0;
	// -1 tells libFuzzer to keep the input out of the corpus.
	if (n > max_datagram)
		return -1;
	uint8_t data[max_datagram] = {};
	if (n)
		memcpy(data, input + header, n);
	const uint8_t *key = head + 1;
	hmac_sha256_ctx keyed, scratch;
	hmac_sha256_set_key(&keyed, 32, key);
	const bool with_key = head[0] & 1;
	if ((head[0] & 2) && n >= status_signed_size) {
		// Signing uses a copy, so the parser gets keyed just as hmac_sha256_set_key left it.
		hmac_sha256_ctx ctx = keyed;
		hmac_sha256_update(&ctx, status_size, data);
		hmac_sha256_digest(&ctx, 16, data + status_size);
	}
	status_answer got, want;
	// The fill makes a field that the parser leaves unset show up as a difference instead of
	// passing as a zero.
	memset(&got, 0x5A, sizeof got);
	const bool is = parse_status_answer(data, n, with_key ? &keyed : nullptr, &scratch, &got);
	const bool ref = ref_answer(data, n, with_key ? key : nullptr, &want);
	if (is != ref)
		fail("parse_status_answer says %d, the reference %d, for %zu bytes", is, ref, n);
	if (is && !same(got, want))
		fail("parse_status_answer's fields differ from the reference's");
	return 0;
}
