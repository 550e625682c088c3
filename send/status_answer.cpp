// The status query's bytes and the answer's reading, for kelvaro-send -S.
#include "status_answer.h"

#include <cstring>
#include <nettle/memops.h>

#include "auth.h"
#include "convert.h"

namespace {

// Places of the fields that code refers to by name, counted from byte 0 of the packet. The name
// fills 84..115 and the software text 116..127; the asserts below tie the end of the last field to
// 128 and the tag's end to 144, so a changed size stops the build.
constexpr size_t at_t1 = 16;
constexpr size_t at_cookie = 24;
constexpr size_t at_name = 84;
constexpr size_t at_software = 116;
static_assert(at_software + status_software_size == status_size);
static_assert(status_size + tag_size == status_signed_size);

// Printable characters, then zero bytes to the end of the field; the
// characters copied into text, terminated.
bool read_text(const uint8_t *field, size_t size, char *text)
{
	// Stops at the first byte that is not printable or at the field's end, so a full field needs
	// no zero byte. text must hold size + 1 bytes.
	size_t length = 0;
	while (length < size && field[length] >= 0x20 && field[length] <= 0x7E)
		length++;
	// "ab", 0, "c" gives length 2 and is refused at the "c". An all-zero field passes as empty
	// text.
	for (size_t i = length; i < size; i++)
		if (field[i] != 0)
			return false;
	memcpy(text, field, length);
	text[length] = '\0';
	return true;
}

} // namespace

size_t build_status_query(uint64_t id, uint64_t t1, uint32_t cookie, const hmac_sha256_ctx *keyed,
			  hmac_sha256_ctx *scratch, uint8_t out[status_signed_size])
{
	// Clears the 128 bytes up to the tag, so the padding after the version and the tail stay zero.
	memset(out, 0, status_size);
	store32(out, status_query_magic);
	out[4] = status_version;
	store_fire_time(out + 8, id);
	store_fire_time(out + at_t1, t1);
	store32(out + at_cookie, cookie);
	if (!keyed)
		return status_size;
	*scratch = *keyed;
	// The tag covers the finished 128 bytes: a field stored after this would not match it.
	hmac_sha256_update(scratch, status_size, out);
	hmac_sha256_digest(scratch, tag_size, out + status_size);
	return status_signed_size;
}

bool parse_status_answer(const uint8_t *data, size_t n, const hmac_sha256_ctx *keyed,
			 hmac_sha256_ctx *scratch, status_answer *answer)
{
	// Comes first because the reads below use fixed offsets. It also refuses a signed answer
	// without a key and an unsigned one with a key.
	if (n != (keyed ? status_signed_size : status_size))
		return false;
	if (keyed) {
		uint8_t tag[tag_size];
		*scratch = *keyed;
		// Checked before the fields are looked at.
		hmac_sha256_update(scratch, status_size, data);
		hmac_sha256_digest(scratch, tag_size, tag);
		if (!memeql_sec(tag, data + status_size, tag_size))
			return false;
	}
	if (packet_cookie(data) != status_answer_magic || data[4] != status_version || data[5] > 2)
		return false;
	// Filled locally, so a refusal leaves *answer as it was.
	status_answer a;
	if (!read_text(data + at_name, status_name_size, a.name) ||
	    !read_text(data + at_software, status_software_size, a.software))
		return false;
	a.clock = data[5];
	a.flags = data[6];
	a.pending = data[7];
	a.id = packet_fire_time(data + 8);
	a.t1 = packet_fire_time(data + 16);
	a.t2 = packet_fire_time(data + 24);
	a.t3 = packet_fire_time(data + 32);
	a.clock_error_us = packet_cookie(data + 40);
	a.max_error_us = packet_cookie(data + 44);
	a.up_s = packet_cookie(data + 48);
	a.payload = packet_cookie(data + 52);
	a.margin_us = packet_cookie(data + 56);
	a.fired = packet_cookie(data + 60);
	a.refused = packet_cookie(data + 64);
	a.failed = packet_cookie(data + 68);
	a.duplicates = packet_cookie(data + 72);
	a.last_edge = packet_fire_time(data + 76);
	*answer = a;
	return true;
}
