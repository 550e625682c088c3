// Number conversions of option and configuration values. Written out by hand
// so that the board (32-bit long, unsigned char) and the host agree exactly.
#include "convert.h"

#include <arpa/inet.h>
#include <cstring>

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
			// Checked as it happens: v * base could wrap and come back
			// below the limit, as 18446744073709551617 would give 1. (No
			// division either: on the board that is a libgcc call.)
			uint64_t next;
			if (__builtin_mul_overflow(v, uint64_t{base}, &next) ||
			    __builtin_add_overflow(next, static_cast<uint64_t>(d), &next) ||
			    next > limit)
				*over = true;
			else
				v = next;
		}
		p++;
	}
	*value = v;
	return p;
}

// The next entry of a list separated by white space or commas, from p:
// its start, with *end just after it; nullptr at the end of the text.
const char *next_entry(const char *p, const char **end)
{
	while (is_space(*p) || *p == ',')
		p++;
	if (*p == '\0')
		return nullptr;
	const char *stop = p;
	while (*stop && !is_space(*stop) && *stop != ',')
		stop++;
	*end = stop;
	return p;
}

// The entry from p to end, terminated; false when it does not fit.
bool copy_entry(const char *p, const char *end, char *token, size_t size)
{
	const auto len = static_cast<size_t>(end - p);
	if (len >= size)
		return false;
	memcpy(token, p, len);
	token[len] = '\0';
	return true;
}

} // namespace

void strncpy0(char *dest, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dest, src, n);
	memset(dest + n, 0, size - n);
}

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
		value = magnitude == (uint64_t{1} << 63) ? INT64_MIN
							 : -static_cast<int64_t>(magnitude);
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

uint64_t packet_fire_time(const uint8_t *data)
{
	uint64_t value = 0;
	for (int i = 0; i < 8; i++)
		value = value << 8 | data[i];
	return value;
}

void store_fire_time(uint8_t *data, uint64_t value)
{
	for (int i = 7; i >= 0; i--) {
		data[i] = static_cast<uint8_t>(value);
		value >>= 8;
	}
}

void store32(uint8_t *data, uint32_t value)
{
	for (int i = 3; i >= 0; i--) {
		data[i] = static_cast<uint8_t>(value);
		value >>= 8;
	}
}

const char *parse_allow_list(const char *text, allow_entry *entries, int32_t *count)
{
	int32_t n = 0;
	const char *end = text;
	for (const char *p; (p = next_entry(end, &end));) {
		char token[sizeof "255.255.255.255/32"];
		if (!copy_entry(p, end, token, sizeof token))
			return "not an address or address/prefix";

		unsigned prefix = 32;
		if (char *slash = strchr(token, '/')) {
			*slash = '\0';
			uint64_t bits;
			bool over = false;
			const char *rest = read_digits(slash + 1, 10, 32, &bits, &over);
			if (rest == slash + 1 || *rest != '\0')
				return "not an address or address/prefix";
			if (over)
				return "a prefix above 32";
			prefix = static_cast<unsigned>(bits);
		}
		in_addr address;
		// inet_pton takes only the four-part dotted form, unlike inet_aton.
		if (inet_pton(AF_INET, token, &address) != 1)
			return "not an address or address/prefix";
		if (n == static_cast<int32_t>(max_allow))
			return "more entries than the 16 allowed";
		uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
		entries[n].mask = mask;
		entries[n].network = ntohl(address.s_addr) & mask;
		n++;
	}
	*count = n;
	return nullptr;
}

bool sender_allowed(const kelvaro_config &config, in_addr sender)
{
	if (config.allow_count == 0)
		return true;
	uint32_t host = ntohl(sender.s_addr);
	for (int32_t i = 0; i < config.allow_count; i++)
		if ((host & config.allow[i].mask) == config.allow[i].network)
			return true;
	return false;
}

const char *parse_cookie_list(const char *text, uint32_t *cookies, int32_t *count)
{
	int32_t n = 0;
	size_t written = 0;
	const char *end = text;
	for (const char *p; (p = next_entry(end, &end));) {
		// Whole, as the file gave it: a cut token could read as another number.
		char token[200];
		if (!copy_entry(p, end, token, sizeof token))
			return "not a number";
		uint32_t cookie;
		if (const char *why = parse_cookie(token, &cookie))
			return why;
		if (++written > max_groups)
			return "more entries than the 8 allowed";
		bool known = false;
		for (int32_t i = 0; i < n; i++)
			known = known || cookies[i] == cookie;
		if (!known)
			cookies[n++] = cookie;
	}
	if (written == 0)
		return "empty";
	*count = n;
	return nullptr;
}
