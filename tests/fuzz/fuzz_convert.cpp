// The number conversions and the allow list against the slow references: a
// wrong value, a wrong refusal or a wrong reason is reported, not only a
// crash.
//
// Input: byte 0 picks the range of the decimal conversion; the rest, up to
// the first zero byte, is the text.
#include "capture.h"
#include "convert.h"

#include "reference.h"

#include <climits>
#include <cstring>

namespace {

bool same(const char *a, const char *b)
{
	return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	if (size == 0)
		return 0;
	// The ranges the daemon uses, the extremes, and one from the input.
	static const int64_t ranges[][2] = {
		{INT32_MIN, INT32_MAX},
		{1, 65535},
		{0, 65535},
		{INT64_MIN, INT64_MAX},
		{0, 0},
		{-5, -2},
		{0, 0},
	};
	size_t pick = input[0] % 7;
	int64_t min = ranges[pick][0], max = ranges[pick][1];
	if (pick == 6) {
		min = static_cast<int8_t>(input[0]) * 1000;
		max = min + 5000;
	}

	char text[4096];
	size_t len = strnlen(reinterpret_cast<const char *>(input + 1), size - 1);
	if (len >= sizeof text)
		return -1;
	memcpy(text, input + 1, len);
	text[len] = '\0';

	int64_t got = 12345, ref = 12345;
	const char *why = parse_decimal(text, min, max, &got);
	const char *ref_why = ref_decimal(text, min, max, &ref);
	if (!same(why, ref_why))
		fail("parse_decimal(\"%s\", %lld, %lld) says %s, the reference %s", text,
		     static_cast<long long>(min), static_cast<long long>(max), why ? why : "ok",
		     ref_why ? ref_why : "ok");
	if (!why && got != ref)
		fail("parse_decimal(\"%s\") = %lld, the reference %lld", text,
		     static_cast<long long>(got), static_cast<long long>(ref));
	if (why && got != 12345)
		fail("parse_decimal(\"%s\") refused but changed its result", text);

	uint32_t cookie = 777, ref_value = 777;
	why = parse_cookie(text, &cookie);
	ref_why = ref_cookie(text, &ref_value);
	if (!same(why, ref_why))
		fail("parse_cookie(\"%s\") says %s, the reference %s", text, why ? why : "ok",
		     ref_why ? ref_why : "ok");
	if (!why && cookie != ref_value)
		fail("parse_cookie(\"%s\") = 0x%X, the reference 0x%X", text, cookie, ref_value);
	if (why && cookie != 777)
		fail("parse_cookie(\"%s\") refused but changed its result", text);

	allow_entry entries[max_allow + 1];
	int32_t count = -1;
	uint32_t networks[16], masks[16];
	int ref_count = -1;
	why = parse_allow_list(text, entries, &count);
	ref_why = ref_allow_list(text, networks, masks, &ref_count);
	if (!same(why, ref_why))
		fail("parse_allow_list(\"%s\") says %s, the reference %s", text, why ? why : "ok",
		     ref_why ? ref_why : "ok");
	if (why && count != -1)
		fail("parse_allow_list(\"%s\") refused but set the count", text);
	if (!why) {
		if (count != ref_count)
			fail("parse_allow_list(\"%s\"): %d entries, the reference %d", text, count,
			     ref_count);
		for (int i = 0; i < count; i++)
			if (entries[i].network != networks[i] || entries[i].mask != masks[i])
				fail("parse_allow_list(\"%s\") entry %d: %08X/%08X, the reference "
				     "%08X/%08X",
				     text, i, entries[i].network, entries[i].mask, networks[i],
				     masks[i]);
	}
	return 0;
}
