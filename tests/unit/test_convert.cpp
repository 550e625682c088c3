// Conversions of option and configuration values.
#include "kelvaro.h"

#include <gtest/gtest.h>

namespace {

struct decimal_case {
	const char *text;
	int64_t min, max;
	bool ok;
	int64_t value;
};

const decimal_case decimal_cases[] = {
	{"600", 1, 65535, true, 600},
	{"  4342  ", 1, 65535, true, 4342},
	{"+80", 1, 65535, true, 80},
	{"0600", 1, 65535, true, 600}, // decimal, not octal
	{"65535", 1, 65535, true, 65535},
	{"65536", 1, 65535, false, 0},
	{"0", 1, 65535, false, 0},
	{"-1", 1, 65535, false, 0},
	{"abc", 1, 65535, false, 0},
	{"", 1, 65535, false, 0},
	{"   ", 1, 65535, false, 0},
	{"-n", 1, 65535, false, 0},
	{"12x", 1, 65535, false, 0},
	{"1 2", 1, 65535, false, 0},
	{"0x10", 1, 65535, false, 0},
	{"99999999999", 1, 65535, false, 0},
	{"99999999999999999999999", INT32_MIN, INT32_MAX, false, 0},
	{"-5", INT32_MIN, INT32_MAX, true, -5},
	{"2147483647", INT32_MIN, INT32_MAX, true, INT32_MAX},
	{"2147483648", INT32_MIN, INT32_MAX, false, 0},
	{"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
	{"-2147483649", INT32_MIN, INT32_MAX, false, 0},
	{"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
	{"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
	{"65", 0, 65535, true, 65},
	{"0", 0, 65535, true, 0},
};

TEST(Conversion, Decimal)
{
	for (const auto &c : decimal_cases) {
		int64_t value = 12345;
		const char *why = parse_decimal(c.text, c.min, c.max, &value);
		EXPECT_EQ(why == nullptr, c.ok) << '"' << c.text << '"';
		if (c.ok) {
			EXPECT_EQ(value, c.value) << '"' << c.text << '"';
		} else {
			EXPECT_EQ(value, 12345) << "refused text must not change the output";
		}
	}
}

struct cookie_case {
	const char *text;
	bool ok;
	uint32_t value;
};

const cookie_case cookie_cases[] = {
	{"0xFEEDFACE", true, 0xFEEDFACE},
	{"0Xfeedface", true, 0xFEEDFACE},
	{"4277009102", true, 0xFEEDFACE},
	{"0x44DB7852", true, 0x44DB7852},
	{"  0x44DB7852\t", true, 0x44DB7852},
	{"010", true, 8},
	{"0", true, 0},
	{"0xFFFFFFFF", true, 0xFFFFFFFF},
	{"4294967295", true, 0xFFFFFFFF},
	{"037777777777", true, 0xFFFFFFFF},
	{"0x1FFFFFFFF", false, 0},
	{"4294967296", false, 0},
	{"040000000000", false, 0},
	{"0x00000000000000000000001", true, 1},
	{"-1", false, 0},
	{"+1", false, 0},
	{"0x", false, 0},
	{"08", false, 0},
	{"0xG", false, 0},
	{"12abc", false, 0},
	{"", false, 0},
	{"cafe", false, 0},
};

TEST(Conversion, Cookie)
{
	for (const auto &c : cookie_cases) {
		uint32_t value = 777;
		const char *why = parse_cookie(c.text, &value);
		EXPECT_EQ(why == nullptr, c.ok) << '"' << c.text << '"';
		if (c.ok) {
			EXPECT_EQ(value, c.value) << '"' << c.text << '"';
		}
	}
}

TEST(Conversion, PacketCookieIsBigEndianWithUnsignedBytes)
{
	const uint8_t bytes[] = {0x44, 0xDB, 0x78, 0x52};
	EXPECT_EQ(packet_cookie(bytes), 0x44DB7852u);
	const uint8_t high[] = {0xFF, 0x80, 0x01, 0xFE};
	EXPECT_EQ(packet_cookie(high), 0xFF8001FEu);
}

TEST(Helpers, Strncpy0CutsAndZeroFills)
{
	char buf[8];
	memset(buf, 'x', sizeof buf);
	strncpy0(buf, "abc", sizeof buf);
	EXPECT_EQ(0, memcmp(buf, "abc\0\0\0\0\0", 8));
	strncpy0(buf, "abcdefghijk", sizeof buf);
	EXPECT_EQ(0, memcmp(buf, "abcdefg\0", 8));
}

} // namespace
