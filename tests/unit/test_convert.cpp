// Conversions of option and configuration values.
#include "convert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

// One text with its inclusive bounds and the expected result. The value is compared only where ok
// is true; the 0 in refused rows is filler.
struct decimal_case {
	const char *text;
	int64_t min, max;
	bool ok;
	int64_t value;
};

// Blanks around the number and a leading plus are accepted, anything else after the digits is
// refused. The rows at the bounds come in pairs, such as 65535 and 65536. The longest texts guard
// against wrapping: -18446744073709551615 would become 1 in 64 bits and look in range.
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
	{"18446744073709551617", 1, 65535, false, 0}, // 2^64 + 1 must not wrap to 1
	{"-18446744073709551615", INT32_MIN, INT32_MAX, false, 0},
	{"65", 0, 65535, true, 65},
	{"0", 0, 65535, true, 0},
};

TEST(Conversion, Decimal)
{
	for (const auto &c : decimal_cases) {
		// No row expects 12345, so an untouched output can be told from a written one.
		int64_t value = 12345;
		// A null pointer means success; otherwise the result is the reason for the refusal.
		const char *why = parse_decimal(c.text, c.min, c.max, &value);
		EXPECT_EQ(why == nullptr, c.ok) << '"' << c.text << '"';
		if (c.ok) {
			EXPECT_EQ(value, c.value) << '"' << c.text << '"';
		} else {
			EXPECT_EQ(value, 12345) << "refused text must not change the output";
		}
	}
}

// One cookie text and the 32-bit number it stands for; value counts only where ok is true.
struct cookie_case {
	const char *text;
	bool ok;
	uint32_t value;
};

// The prefix picks the base as in C: 0x is hexadecimal, a leading 0 octal, the rest decimal. So
// "010" is 8, "08" is refused because 8 is no octal digit, and "cafe" fails for want of 0x. Both
// signs are refused, even in "+1", which parse_decimal would take. Leading zeros do not count
// towards the size: 22 of them before a 1 still give 1.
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
	{"0x10000000000000001", false, 0}, // wraps to 1 in 64 bits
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

// One list text with either the exact reason for its refusal or the cookies it yields.
struct cookie_list_case {
	const char *text;
	const char *why; // nullptr: accepted
	std::vector<uint32_t> cookies;
};

// Blanks, tabs and commas separate entries, and a run of them counts as one separator. Duplicates
// are found by value, not by spelling, and the order written is kept: 0xFFFFFFFF stays ahead of 0.
const cookie_list_case cookie_list_cases[] = {
	{"0x11111111 0x22222222", nullptr, {0x11111111, 0x22222222}},
	{"1,2 ,3\t4", nullptr, {1, 2, 3, 4}},
	{" ,1,, 2 , ", nullptr, {1, 2}},
	{"1 2 3 4 5 6 7 8", nullptr, {1, 2, 3, 4, 5, 6, 7, 8}},
	{"1 2 3 4 5 6 7 8 9", "more entries than the 8 allowed", {}},
	// counted as written, before the duplicates go
	{"7 7 7 7 7 7 7 7", nullptr, {7}},
	{"7 7 7 7 7 7 7 7 7", "more entries than the 8 allowed", {}},
	{"0x10 16 020", nullptr, {16}}, // one number written three ways
	{"0xFFFFFFFF 0", nullptr, {0xFFFFFFFF, 0}},
	{"", "empty", {}},
	{" , ,\t", "empty", {}},
	{"1 x", "not a number", {}},
	{"1 2 3 4 5 6 7 8 x", "not a number", {}}, // judged before it is counted
	{"1 -2", "not a number", {}},
	{"+1", "not a number", {}},
	{"1;2", "not a number", {}},
	{"08", "not a number", {}},
	{"0x", "not a number", {}},
	{"0x100000000", "out of range", {}},
	{"2 4294967296", "out of range", {}},
};

TEST(Conversion, CookieList)
{
	for (const auto &c : cookie_list_cases) {
		// One element more than the parser may fill. It starts at zero, and the last check of an
		// accepted row looks whether it still is.
		uint32_t cookies[max_groups + 1] = {};
		int32_t count = -1;
		const char *why = parse_cookie_list(c.text, cookies, &count);
		if (c.why) {
			EXPECT_STREQ(why, c.why) << '"' << c.text << '"';
			EXPECT_EQ(count, -1) << "refused text must not change the count";
			continue;
		}
		EXPECT_EQ(why, nullptr) << '"' << c.text << "\": " << why;
		// The count is still -1 if a good row was wrongly refused. EXPECT does not stop the test,
		// so the end must not fall before the start of the array.
		EXPECT_EQ(std::vector<uint32_t>(cookies, cookies + (count < 0 ? 0 : count)),
			  c.cookies)
			<< '"' << c.text << '"';
		EXPECT_EQ(cookies[max_groups], 0u) << "written past the 8 cookies";
	}
}

TEST(Conversion, PacketCookieIsBigEndianWithUnsignedBytes)
{
	const uint8_t bytes[] = {0x44, 0xDB, 0x78, 0x52};
	EXPECT_EQ(packet_cookie(bytes), 0x44DB7852u);
	// Signed bytes would spoil this one: 0xFE would widen to 0xFFFFFFFE and cover the three bytes
	// above it.
	const uint8_t high[] = {0xFF, 0x80, 0x01, 0xFE};
	EXPECT_EQ(packet_cookie(high), 0xFF8001FEu);
}

TEST(Helpers, Strncpy0CutsAndZeroFills)
{
	char buf[8];
	// The filler shows any byte that strncpy0 leaves unwritten. "abc" must be followed by five
	// zeros; the eleven letters are cut to seven and a terminator.
	memset(buf, 'x', sizeof buf);
	strncpy0(buf, "abc", sizeof buf);
	EXPECT_EQ(0, memcmp(buf, "abc\0\0\0\0\0", 8));
	strncpy0(buf, "abcdefghijk", sizeof buf);
	EXPECT_EQ(0, memcmp(buf, "abcdefg\0", 8));
}

} // namespace

namespace {

// One allow list, its number of entries, and a sender to try on either side of it. A null sender
// means there is nothing to try, as with lists that let everyone in.
struct allow_case {
	const char *text;
	bool ok;
	int32_t count;
	const char *inside;  // a sender the list must let through, or nullptr
	const char *outside; // a sender it must drop, or nullptr
};

const allow_case allow_cases[] = {
	{"127.0.0.1", true, 1, "127.0.0.1", "127.0.0.2"},
	{"192.168.10.0/24 10.0.0.5", true, 2, "192.168.10.77", "192.168.11.1"},
	{"192.168.10.0/24, 10.0.0.5", true, 2, "10.0.0.5", "10.0.0.6"},
	{" 10.1.2.3/32 ,,\t10.9.0.0/16 ", true, 2, "10.9.255.1", "10.1.2.4"},
	{"10.1.2.77/24", true, 1, "10.1.2.1", "10.1.3.1"}, // host bits are masked off
	{"0.0.0.0/0", true, 1, "203.0.113.9", nullptr},
	{"", true, 0, "203.0.113.9", nullptr}, // empty: any sender
	{"10.0.0.1/33", false, 0, nullptr, nullptr},
	{"10.0.0.1/", false, 0, nullptr, nullptr},
	{"10.0.0.1/2x", false, 0, nullptr, nullptr},
	{"10.0.0.300", false, 0, nullptr, nullptr},
	{"10.1", false, 0, nullptr, nullptr}, // shortened forms are refused
	{"localhost", false, 0, nullptr, nullptr},
	{"10.0.0.1;10.0.0.2", false, 0, nullptr, nullptr},
	{"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8 9.9.9.9 10.10.10.10 "
	 "11.11.11.11 12.12.12.12 13.13.13.13 14.14.14.14 15.15.15.15 16.16.16.16",
	 true, 16, "16.16.16.16", "17.17.17.17"},
	{"1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.6 7.7.7.7 8.8.8.8 9.9.9.9 10.10.10.10 "
	 "11.11.11.11 12.12.12.12 13.13.13.13 14.14.14.14 15.15.15.15 16.16.16.16 17.17.17.17",
	 false, 0, nullptr, nullptr},
};

TEST(Conversion, AllowList)
{
	for (const auto &c : allow_cases) {
		// A new zeroed configuration for each row, so that no entries are left from the row
		// before.
		kelvaro_config config{};
		const char *why = parse_allow_list(c.text, config.allow, &config.allow_count);
		EXPECT_EQ(why == nullptr, c.ok) << '"' << c.text << '"';
		if (!c.ok)
			continue;
		EXPECT_EQ(config.allow_count, c.count) << c.text;
		in_addr a;
		if (c.inside) {
			// inet_pton stores the address in network byte order, the order in which a socket
			// reports a sender.
			inet_pton(AF_INET, c.inside, &a);
			EXPECT_TRUE(sender_allowed(config, a)) << c.text << " lets " << c.inside;
		}
		if (c.outside) {
			inet_pton(AF_INET, c.outside, &a);
			EXPECT_FALSE(sender_allowed(config, a)) << c.text << " drops " << c.outside;
		}
	}
}

} // namespace
