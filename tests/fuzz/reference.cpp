// Slow references for the number conversions: strtoull does the arithmetic,
// every rule around it is checked explicitly.
#include "reference.h"

#include "capture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

bool digit(char c, int base)
{
	if (base == 16)
		return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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
	if (q == p)
		return 0;
	char copy[4096];
	memcpy(copy, p, static_cast<size_t>(q - p));
	copy[q - p] = '\0';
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
	if (over)
		return "out of range";
	if (magnitude == 0)
		negative = false; // -0 is 0
	// Compare magnitudes, so that nothing here can overflow.
	if (negative) {
		if (min >= 0 || magnitude > uint64_t{0} - static_cast<uint64_t>(min))
			return "out of range";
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
	const char *p = text;
	while (space(*p))
		p++;
	int base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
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
		if (end - start > 18) // longer than 255.255.255.255/32
			return bad;
		const char *slash = static_cast<const char *>(
			memchr(start, '/', static_cast<size_t>(end - start)));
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
		if (n == 16)
			return "more entries than the 16 allowed";
		uint32_t mask = 0;
		for (unsigned bit = 0; bit < prefix; bit++)
			mask |= uint32_t{1} << (31 - bit);
		networks[n] = address & mask;
		masks[n] = mask;
		n++;
	}
	*count = n;
	return nullptr;
}
