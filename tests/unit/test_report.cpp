// The report datagram as senders read it: a table of bytes, good and each
// kind of bad, with a key and without; and the odd reports of
// tests/data/odd_reports.txt, which every sender ignores.
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The magic, cookie 0x44DB7852, fire time 0x0102030405060708, fired on
// time, synchronised, version 2, time 0x0102030405060A0B, error 16 us,
// "cam-01".
std::vector<uint8_t> good_report()
{
	// The offsets that the tests below change: magic 0, cookie 4, fire time 8, outcome 16, detail
	// 17, clock 18, version 19, time 20, clock error 28, name 32. Numbers are big-endian. The time
	// lies 0x0303, or 771, nanoseconds after the fire time.
	std::vector<uint8_t> r = {0x4B, 0x56, 0x52, 0x50, 0x44, 0xDB, 0x78, 0x52, 1, 2, 3,
				  4,    5,    6,    7,    8,    2,    0,    0,    2, 1, 2,
				  3,    4,    5,    6,    0x0A, 0x0B, 0,    0,    0, 16};
	// The zeros behind the name matter: a report with anything else there is refused.
	r.resize(report_size, 0);
	memcpy(r.data() + 32, "cam-01", 6);
	return r;
}

// An 8-byte field set: the fire time at 8, the time at 20.
std::vector<uint8_t> with64(std::vector<uint8_t> r, size_t at, uint64_t value)
{
	// Goes from the last byte to the first, since the lowest byte of the value belongs at the end.
	// Testing before the decrement lets the unsigned index stop at 0.
	for (size_t i = 8; i-- > 0;) {
		r[at + i] = static_cast<uint8_t>(value);
		value >>= 8;
	}
	return r;
}

std::vector<uint8_t> at_time(const std::vector<uint8_t> &r, uint64_t time)
{
	return with64(r, 20, time);
}

// Takes the report by value, so good stays as it is and calls can be nested to change several
// bytes.
std::vector<uint8_t> with(std::vector<uint8_t> r, size_t at, uint8_t value)
{
	r[at] = value;
	return r;
}

// Holds the HMAC state right after the key was set, and a second context for parse_report and
// build_report to work in. The key is the bytes 0 to 31.
struct keyed_context {
	hmac_sha256_ctx keyed;
	hmac_sha256_ctx scratch;
	keyed_context()
	{
		uint8_t key[32];
		for (int i = 0; i < 32; i++)
			key[i] = static_cast<uint8_t>(i);
		hmac_sha256_set_key(&keyed, sizeof key, key);
	}
	// The report with its tag appended.
	std::vector<uint8_t> sign(std::vector<uint8_t> r)
	{
		// The copy starts from the key alone and takes up the message, so keyed can serve for the
		// next report.
		hmac_sha256_ctx ctx = keyed;
		hmac_sha256_update(&ctx, report_size, r.data());
		r.resize(report_signed_size);
		// The tag is the first 16 of the 32 digest bytes and follows the report directly, at
		// offset 64.
		hmac_sha256_digest(&ctx, 16, r.data() + report_size);
		return r;
	}
};

TEST(Report, GoodAndBadBytes)
{
	keyed_context k;
	const auto good = good_report();
	auto padded_name = good;
	memset(padded_name.data() + 32, 'x', 32); // all 32 bytes of the name used
	auto wrong_tag = k.sign(good);
	// Byte 79 is the last of the tag. One flipped bit there shows that the comparison reaches the
	// end.
	wrong_tag[79] ^= 1;
	// The same number as in bytes 8 to 15 of good_report(), so that times can be set relative to
	// it.
	const uint64_t fire = 0x0102030405060708;
	const uint64_t minute = 60000000000;
	// Most rows spoil one thing in a good report. Whether a key is given must match the length: 80
	// bytes without a key are refused, and so are 64 with one. The detail is judged together with
	// the outcome: 2 is right for a fired report and wrong for an accepted one. A fired report may
	// be up to 60 s off its fire time either way, the limit included.
	struct {
		const char *what;
		std::vector<uint8_t> bytes;
		bool keyed;
		bool is_report;
	} cases[] = {
		{"good", good, false, true},
		{"good, signed", k.sign(good), true, true},
		{"a name of 32 characters", padded_name, false, true},
		{"no name", std::vector<uint8_t>(good.begin(), good.begin() + 32), false, false},
		{"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), false,
		 false},
		{"signed, read without the key", k.sign(good), false, false},
		{"unsigned, read with the key", good, true, false},
		{"signed, wrong tag", wrong_tag, true, false},
		{"signed, a field changed after the tag", with(k.sign(good), 24, 9), true, false},
		{"no magic", with(good, 0, 0x44), false, false},
		{"the magic's last byte changed", with(good, 3, 0x51), false, false},
		{"version 1", with(good, 19, 1), false, false},
		{"version 3", with(good, 19, 3), false, false},
		{"outcome 0", with(good, 16, 0), false, false},
		{"outcome 5", with(good, 16, 5), false, false},
		{"accepted, detail 2", with(with(good, 16, 1), 17, 2), false, false},
		{"fired, detail 3", with(good, 17, 3), false, false},
		{"refused, detail 0", with(with(good, 16, 3), 17, 0), false, false},
		{"refused, detail 7", with(with(good, 16, 3), 17, 7), false, false},
		{"failed, detail 1", with(with(good, 16, 4), 17, 1), false, false},
		{"clock 3", with(good, 18, 3), false, false},
		{"a control character in the name", with(good, 34, 0x1F), false, false},
		{"DEL in the name", with(good, 34, 0x7F), false, false},
		{"a byte after the name's zero bytes", with(good, 63, 'x'), false, false},
		{"fired 60 s late", at_time(good, fire + minute), false, true},
		{"fired 60 s early", at_time(good, fire - minute), false, true},
		{"fired 60 s and 1 ns late", at_time(good, fire + minute + 1), false, false},
		{"fired 60 s and 1 ns early, signed", k.sign(at_time(good, fire - minute - 1)),
		 true, false},
		// Only a fired report has a time that belongs to the fire time.
		{"accepted, its time an hour before",
		 with(at_time(good, fire - 60 * minute), 16, 1), false, true},
		{"refused too far, its time an hour before",
		 with(with(at_time(good, fire - 60 * minute), 16, 3), 17, 1), false, true},
		{"fired at once: no fire time, no rule",
		 at_time(with(with64(good, 8, 0), 17, 2), 1), false, true},
	};
	for (const auto &c : cases) {
		report_fields f;
		// A null key asks for a report without a tag.
		EXPECT_EQ(parse_report(c.bytes.data(), c.bytes.size(), c.keyed ? &k.keyed : nullptr,
				       &k.scratch, &f),
			  c.is_report)
			<< c.what;
	}

	report_fields f;
	// ASSERT rather than EXPECT, because the checks that follow read what this call puts into f.
	ASSERT_TRUE(parse_report(good.data(), good.size(), nullptr, &k.scratch, &f));
	EXPECT_EQ(f.cookie, 0x44DB7852u);
	EXPECT_EQ(f.fire_time, 0x0102030405060708u);
	EXPECT_EQ(f.time, 0x0102030405060A0Bu);
	EXPECT_EQ(f.outcome, outcome_fired);
	EXPECT_EQ(f.detail, detail_on_time);
	EXPECT_EQ(f.clock, clock_synchronised);
	EXPECT_EQ(f.clock_error_us, 16u);
	EXPECT_STREQ(f.name, "cam-01");
	uint8_t built[report_signed_size];
	// The way back: the fields read from the unsigned report, built again with the key, must give
	// the same bytes as sign(), down to the zeros after the name.
	ASSERT_EQ(build_report(f, &k.keyed, &k.scratch, built), report_signed_size);
	EXPECT_EQ(std::vector<uint8_t>(built, built + report_signed_size), k.sign(good));
}

// The shared table of odd reports: each is refused, and each is a report
// again once its time is moved to its fire time, so that only the rule on
// the time refuses it.
TEST(Report, OddReportsAreIgnored)
{
	FILE *table = fopen(KELVARO_TEST_DATA "/odd_reports.txt", "r");
	ASSERT_NE(table, nullptr) << KELVARO_TEST_DATA "/odd_reports.txt";
	char line[512];
	int rows = 0;
	hmac_sha256_ctx scratch;
	while (fgets(line, sizeof line, table)) {
		if (line[0] == '#' || line[0] == '\n')
			continue;
		const std::string text(line);
		// A row is 128 hexadecimal digits, two spaces and then free text. This stops at a row of
		// another length before its digits are read.
		ASSERT_EQ(text.substr(2 * report_size, 2), "  ") << text;
		std::vector<uint8_t> r(report_size);
		// Two digits make a byte: byte 1 comes from characters 2 and 3.
		for (size_t i = 0; i < report_size; i++)
			r[i] = static_cast<uint8_t>(
				strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
		report_fields f;
		EXPECT_FALSE(parse_report(r.data(), r.size(), nullptr, &scratch, &f)) << text;
		// Reads the fire time from bytes 8 to 15 and writes it over the time at 20. The bytes are
		// widened to 64 bits first, because a shift by 56 is undefined for an int of 32 bits.
		const auto moved = with64(
			r, 20,
			(uint64_t{r[8]} << 56) | (uint64_t{r[9]} << 48) | (uint64_t{r[10]} << 40) |
				(uint64_t{r[11]} << 32) | (uint64_t{r[12]} << 24) |
				(uint64_t{r[13]} << 16) | (uint64_t{r[14]} << 8) | r[15]);
		EXPECT_TRUE(parse_report(moved.data(), moved.size(), nullptr, &scratch, &f))
			<< text;
		rows++;
	}
	fclose(table);
	// Without this, a table with no rows would pass, as nothing would have been checked.
	EXPECT_GE(rows, 7);
}

TEST(Report, Words)
{
	// A detail has a meaning only within its outcome: 1 is "duplicate", "late" or "too far". A
	// failed report has no word for its detail.
	struct {
		uint8_t outcome, detail;
		const char *outcome_word, *detail_word;
	} cases[] = {
		{1, 0, "accepted", "new"},
		{1, 1, "accepted", "duplicate"},
		{2, 0, "fired", "on time"},
		{2, 1, "fired", "late"},
		{2, 2, "fired", "at once"},
		{3, 1, "refused", "too far"},
		{3, 2, "refused", "stale"},
		{3, 3, "refused", "replayed"},
		{3, 4, "refused", "queue full"},
		{3, 5, "refused", "tags full"},
		{3, 6, "refused", "clock not synchronised"},
		{4, 0, "failed", nullptr},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(outcome_text(c.outcome), c.outcome_word);
		// EXPECT_STREQ takes two null pointers as equal, which the failed row relies on.
		EXPECT_STREQ(detail_text(c.outcome, c.detail), c.detail_word);
	}
	// Numbers just outside the known range give a null pointer, not some filler word, so a caller
	// has to check before printing.
	EXPECT_EQ(outcome_text(0), nullptr);
	EXPECT_EQ(outcome_text(5), nullptr);
	EXPECT_STREQ(clock_text(0), "synchronised");
	EXPECT_STREQ(clock_text(1), "not synchronised");
	EXPECT_STREQ(clock_text(2), "unknown");
	EXPECT_EQ(clock_text(3), nullptr);
}

} // namespace
