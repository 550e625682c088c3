// Number conversions of option and configuration values. Written out by hand
// so that the board (32-bit long, unsigned char) and the host agree exactly.
#include "kelvaro.h"

namespace {

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *skip_space(const char *p)
{
	while (is_space(*p))
		p++;
	return p;
}

int digit_value(char c, unsigned base)
{
	int v;
	if (c >= '0' && c <= '9')
		v = c - '0';
	else if (c >= 'a' && c <= 'f')
		v = c - 'a' + 10;
	else if (c >= 'A' && c <= 'F')
		v = c - 'A' + 10;
	else
		return -1;
	return v < static_cast<int>(base) ? v : -1;
}

// Reads digits of `base` up to `limit`; sets *over when the value passes it.
const char *read_digits(const char *p, unsigned base, uint64_t limit, uint64_t *value, bool *over)
{
	uint64_t v = 0;
	int d;
	while ((d = digit_value(*p, base)) >= 0) {
		if (!*over) {
			v = v * base + static_cast<uint64_t>(d);
			if (v > limit)
				*over = true;
		}
		p++;
	}
	*value = v;
	return p;
}

} // namespace

const char *parse_decimal(const char *text, int64_t min, int64_t max, int64_t *out)
{
	const char *p = skip_space(text);
	bool negative = false;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	if (digit_value(*p, 10) < 0)
		return "not a number";
	uint64_t magnitude;
	bool over = false;
	// 2^63 is the largest magnitude any int64_t range can need.
	p = read_digits(p, 10, uint64_t{1} << 63, &magnitude, &over);
	if (*skip_space(p) != '\0')
		return "not a number";
	if (over)
		return "out of range";
	int64_t value;
	if (negative)
		value = magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
	else if (magnitude > static_cast<uint64_t>(INT64_MAX))
		return "out of range";
	else
		value = static_cast<int64_t>(magnitude);
	if (value < min || value > max)
		return "out of range";
	*out = value;
	return nullptr;
}

const char *parse_cookie(const char *text, uint32_t *out)
{
	const char *p = skip_space(text);
	unsigned base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		base = 8;
	}
	if (digit_value(*p, base) < 0)
		return "not a number";
	uint64_t value;
	bool over = false;
	p = read_digits(p, base, 0xFFFFFFFFu, &value, &over);
	if (*skip_space(p) != '\0')
		return "not a number";
	if (over)
		return "out of range";
	*out = static_cast<uint32_t>(value);
	return nullptr;
}

uint32_t packet_cookie(const uint8_t *data)
{
	return static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
	       static_cast<uint32_t>(data[2]) << 8 | static_cast<uint32_t>(data[3]);
}
