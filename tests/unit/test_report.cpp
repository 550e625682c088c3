// The report datagram as senders read it: a table of bytes, good and each
// kind of bad, with a key and without.
#include "report.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// cookie 0x44DB7852, fire time 0x0102030405060708, fired on time,
// synchronised, version 1, time 0x0102030405060A0B, error 16 us, "cam-01".
std::vector<uint8_t> good_report()
{
	// Numbers are stored high byte first. The cookie is followed by the fire time at byte 4, then
	// one byte each for outcome, detail, clock and version at 12 to 15, the time at 16 and the
	// error at 24.
	std::vector<uint8_t> r = {0x44, 0xDB, 0x78, 0x52, 1, 2, 3, 4, 5,    6,    7, 8, 2, 0,
				  0,    1,    1,    2,    3, 4, 5, 6, 0x0A, 0x0B, 0, 0, 0, 16};
	// The zeros added here pad the name, which has bytes 28 to 59; the parser insists on them
	// after a short name.
	r.resize(report_size, 0);
	memcpy(r.data() + 28, "cam-01", 6);
	return r;
}

// Works on its own copy, so the good report stays intact and calls can be nested to change several
// bytes.
std::vector<uint8_t> with(std::vector<uint8_t> r, size_t at, uint8_t value)
{
	r[at] = value;
	return r;
}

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
		// Signing uses up a copy, so keyed stays as it was just after the key was set and serves
		// every report.
		hmac_sha256_ctx ctx = keyed;
		hmac_sha256_update(&ctx, report_size, r.data());
		r.resize(report_signed_size);
		// Only the first 16 of the 32 bytes of the HMAC-SHA256 digest are sent as the tag.
		hmac_sha256_digest(&ctx, 16, r.data() + report_size);
		return r;
	}
};

TEST(Report, GoodAndBadBytes)
{
	keyed_context k;
	const auto good = good_report();
	auto padded_name = good;
	memset(padded_name.data() + 28, 'x', 32); // all 32 bytes of the name used
	auto wrong_tag = k.sign(good);
	// Byte 75 is the last of the tag, 60 + 16 - 1, so a comparison that stops early would miss the
	// change.
	wrong_tag[75] ^= 1;
	// The length must fit the key exactly: 60 bytes without one, 76 with one. The range of the
	// detail depends on the outcome: 0 to 1 for accepted, 0 to 2 for fired, 1 to 6 for refused and
	// only 0 for failed. Byte 20 lies inside the time, where any value is well formed, so only the
	// tag reveals that change.
	struct {
		const char *what;
		std::vector<uint8_t> bytes;
		bool keyed;
		bool is_report;
	} cases[] = {
		{"good", good, false, true},
		{"good, signed", k.sign(good), true, true},
		{"a name of 32 characters", padded_name, false, true},
		{"no name", std::vector<uint8_t>(good.begin(), good.begin() + 28), false, false},
		{"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), false,
		 false},
		{"signed, read without the key", k.sign(good), false, false},
		{"unsigned, read with the key", good, true, false},
		{"signed, wrong tag", wrong_tag, true, false},
		{"signed, a field changed after the tag", with(k.sign(good), 20, 9), true, false},
		{"version 0", with(good, 15, 0), false, false},
		{"version 2", with(good, 15, 2), false, false},
		{"outcome 0", with(good, 12, 0), false, false},
		{"outcome 5", with(good, 12, 5), false, false},
		{"accepted, detail 2", with(with(good, 12, 1), 13, 2), false, false},
		{"fired, detail 3", with(good, 13, 3), false, false},
		{"refused, detail 0", with(with(good, 12, 3), 13, 0), false, false},
		{"refused, detail 7", with(with(good, 12, 3), 13, 7), false, false},
		{"failed, detail 1", with(with(good, 12, 4), 13, 1), false, false},
		{"clock 3", with(good, 14, 3), false, false},
		{"a control character in the name", with(good, 30, 0x1F), false, false},
		{"DEL in the name", with(good, 30, 0x7F), false, false},
		{"a byte after the name's zero bytes", with(good, 59, 'x'), false, false},
	};
	for (const auto &c : cases) {
		report_fields f;
		EXPECT_EQ(parse_report(c.bytes.data(), c.bytes.size(), c.keyed ? &k.keyed : nullptr,
				       &k.scratch, &f),
			  c.is_report)
			<< c.what;
	}

	report_fields f;
	// ASSERT ends the test here, because the fields mean nothing unless the parse succeeded.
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
	// Building from the parsed fields must give back the same signed bytes, which ties the writer
	// and the reader to one layout.
	ASSERT_EQ(build_report(f, &k.keyed, &k.scratch, built), report_signed_size);
	EXPECT_EQ(std::vector<uint8_t>(built, built + report_signed_size), k.sign(good));
}

TEST(Report, Words)
{
	// A detail has no meaning by itself: 1 reads "duplicate", "late" or "too far" depending on the
	// outcome. A failed outcome has no detail word, so detail_text gives null even for a valid
	// pair.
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
		EXPECT_STREQ(detail_text(c.outcome, c.detail), c.detail_word);
	}
	// Numbers outside the known range give null and not a placeholder word, so a caller has to
	// check before printing.
	EXPECT_EQ(outcome_text(0), nullptr);
	EXPECT_EQ(outcome_text(5), nullptr);
	EXPECT_STREQ(clock_text(0), "synchronised");
	EXPECT_STREQ(clock_text(1), "not synchronised");
	EXPECT_STREQ(clock_text(2), "unknown");
	EXPECT_EQ(clock_text(3), nullptr);
}

} // namespace
