// The dump pieces of a received datagram, the cookie and schedule decision,
// and the rate limit of refusal records.
#include "convert.h"
#include "refusals.h"
#include "settings.h"
#include "verdict.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Gives one dump row as 17 strings that can be compared at once: pieces 0 to 7 are the bytes in
// hexadecimal, 8 to 15 the same bytes as characters, 16 the line end. A row covers eight bytes, so
// row 1 starts at byte 8.
std::vector<std::string> row_pieces(const std::vector<uint8_t> &data, size_t row)
{
	char pieces[17][8];
	dump_row(data.data(), data.size(), row, pieces);
	return {std::begin(pieces), std::end(pieces)};
}

TEST(Dump, FiveByteRow)
{
	// The three missing bytes become five blanks each, the width of "0x41 ", which keeps the
	// character column in place.
	const std::vector<std::string> expected = {
		"0x41 ", "0x42 ", "0x01 ", "0x43 ", "0x44 ", "     ", "     ", "     ", "A",
		"B",     ".",     "C",     "D",     " ",     " ",     " ",     "\n"};
	EXPECT_EQ(row_pieces({0x41, 0x42, 0x01, 0x43, 0x44}, 0), expected);
}

TEST(Dump, NineBytesSecondRowHasOneByte)
{
	// Eight bytes fill row 0 and leave only 0xFF for row 1.
	std::vector<uint8_t> data = {'0', '1', '2', '3', '4', '5', '6', '7', 0xFF};
	const std::vector<std::string> first = {
		"0x30 ", "0x31 ", "0x32 ", "0x33 ", "0x34 ", "0x35 ", "0x36 ", "0x37 ", "0",
		"1",     "2",     "3",     "4",     "5",     "6",     "7",     "\n"};
	const std::vector<std::string> second = {
		"0xFF ", "     ", "     ", "     ", "     ", "     ", "     ", "     ", ".",
		" ",     " ",     " ",     " ",     " ",     " ",     " ",     "\n"};
	EXPECT_EQ(row_pieces(data, 0), first);
	EXPECT_EQ(row_pieces(data, 1), second);
}

TEST(Dump, PrintableRangeBoundaries)
{
	// 0x1F and 0x7F are not printable; 0x80 and above must not be taken as
	// negative chars and slip through.
	auto p = row_pieces({0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xA9, '%', 0x00}, 0);
	// Piece 8 + i is the character of byte i, so p[12] belongs to 0x80, as p[4] does in the
	// hexadecimal half.
	EXPECT_EQ(p[8], ".");
	EXPECT_EQ(p[9], " ");
	EXPECT_EQ(p[10], "~");
	EXPECT_EQ(p[11], ".");
	EXPECT_EQ(p[12], ".");
	EXPECT_EQ(p[13], ".");
	EXPECT_EQ(p[14], "%");
	EXPECT_EQ(p[15], ".");
	// A negative char would be widened here and print as 0xFFFFFF80.
	EXPECT_EQ(p[4], "0x80 ");
}

struct decision_case {
	std::vector<uint8_t> bytes;
	bool fires;
};

// Tells whether a datagram fires at once, with the clock at 0 and nothing pending. The cookie
// comes from the global kelvaroconfig, which the caller sets first.
bool fires(const uint8_t *data, size_t n)
{
	int64_t when = 0;
	return handle_datagram(data, n, in_addr{}, 0, 0, &when) == verdict_fire;
}

TEST(Datagram, CookieDecision)
{
	kelvaroconfig.debug_level = 0;
	kelvaroconfig.payload = 0x44DB7852;
	// The first four bytes decide, and bytes after them do no harm; three bytes are too few to
	// hold a cookie.
	const decision_case cases[] = {
		{{0x44, 0xDB, 0x78, 0x52}, true},
		{{0x44, 0xDB, 0x78, 0x52, 1, 2, 3}, true},
		{{0x44, 0x95, 0xAA, 0x05}, false},
		{{0x44, 0xDB, 0x78}, false},
		{{}, false},
		{{0x52, 0x78, 0xDB, 0x44}, false}, // byte order matters
	};
	for (const auto &c : cases)
		EXPECT_EQ(fires(c.bytes.data(), c.bytes.size()), c.fires);

	std::vector<uint8_t> big(100, 0xEE);
	big[0] = 0x44, big[1] = 0xDB, big[2] = 0x78, big[3] = 0x52;
	EXPECT_TRUE(fires(big.data(), big.size()));

	// The payload is looked up on each call, so the change works at once. These four bytes all
	// have their top bit set and would go wrong if read as signed.
	kelvaroconfig.payload = 0xFEEDFACE;
	const uint8_t feed[] = {0xFE, 0xED, 0xFA, 0xCE};
	EXPECT_TRUE(fires(feed, sizeof feed));
}

// Builds a datagram: cookie in bytes 0 to 3, fire time in 4 to 11, zeros after that. It is first
// made at least 12 bytes long, so that the fire time has room, and then cut to size: 4 leaves the
// cookie alone, 11 a fire time that lacks its last byte.
std::vector<uint8_t> timed(uint64_t time, size_t size = 12, uint32_t cookie = 0x44DB7852)
{
	std::vector<uint8_t> d(size < 12 ? 12 : size, 0);
	for (int i = 0; i < 4; i++)
		d[static_cast<size_t>(i)] = static_cast<uint8_t>(cookie >> (24 - 8 * i));
	store_fire_time(d.data() + 4, time);
	d.resize(size);
	return d;
}

TEST(Datagram, ScheduleDecision)
{
	set_start_values();
	apply_defaults();
	// A fixed time, so that the real clock has no part in the results.
	const int64_t now = 1766000000LL * 1000000000LL; // a December 2025 afternoon
	const int64_t ms = 1000000;
	const uint64_t t = static_cast<uint64_t>(now);
	// The window is inclusive: with 1000 ms, a fire time exactly 1000 ms ahead is scheduled and
	// one nanosecond more is too far. A time equal to now fires at once, one nanosecond later
	// waits. UINT64_MAX must count as far ahead; as a signed number it would be -1 and seem past.
	// A full queue stops only triggers that have to wait, so fire time 0 still fires.
	struct {
		int32_t schedule_ms;
		std::vector<uint8_t> bytes;
		size_t pending;
		trigger_verdict verdict;
		int64_t fire_time; // checked for verdict_schedule
	} cases[] = {
		// without the setting every byte after the cookie is ignored
		{-1, timed(t + 3600000 * ms), 0, verdict_fire, 0},
		{-1, timed(t + 5 * ms, 12, 0x44DB7853), 0, verdict_ignore, 0},
		{1000, {0x44, 0xDB, 0x78, 0x52}, 0, verdict_fire, 0},
		{1000, timed(t + 5 * ms, 11), 0, verdict_fire, 0}, // a fire time needs 8 bytes
		{1000, timed(0), 0, verdict_fire, 0},
		{1000, timed(0), max_pending, verdict_fire, 0},
		{1000, timed(t - 1), 0, verdict_fire, 0},
		{1000, timed(t), 0, verdict_fire, 0},
		{1000, timed(t + 1), 0, verdict_schedule, now + 1},
		{1000, timed(t + 1000 * ms, 40), 0, verdict_schedule, now + 1000 * ms},
		{1000, timed(t + 1000 * ms + 1), 0, verdict_too_far, 0},
		{1000, timed(UINT64_MAX), 0, verdict_too_far, 0},
		{1000, timed(t + 5 * ms), max_pending - 1, verdict_schedule, now + 5 * ms},
		{1000, timed(t + 5 * ms), max_pending, verdict_queue_full, 0},
		{1000, timed(t + 5 * ms, 12, 0x44DB7853), 0, verdict_ignore, 0},
	};
	for (const auto &c : cases) {
		kelvaroconfig.schedule_ms = c.schedule_ms;
		int64_t when = 0;
		EXPECT_EQ(handle_datagram(c.bytes.data(), c.bytes.size(), in_addr{}, now, c.pending,
					  &when),
			  c.verdict)
			<< "schedule " << c.schedule_ms << ", " << c.bytes.size() << " bytes";
		if (c.verdict == verdict_schedule) {
			EXPECT_EQ(when, c.fire_time);
		}
	}
}

// Fixed answers to the question whether the clock is synchronised. The cases below pass them as
// function pointers, and a null pointer there means that nobody can tell.
bool clock_in_sync()
{
	return true;
}

bool clock_out_of_sync()
{
	return false;
}

TEST(Datagram, GroupsCopiesAndTheClock)
{
	set_start_values();
	// These are set before apply_defaults(), which then fills in the rest, among it the payload
	// 0x44DB7852.
	kelvaroconfig.schedule_ms = 1000;
	kelvaroconfig.groups[0] = 0x11111111;
	kelvaroconfig.groups[1] = 0x22222222;
	kelvaroconfig.group_count = 2;
	apply_defaults();
	const int64_t now = 1766000000LL * 1000000000LL;
	const int64_t soon = now + 5000000;
	const auto t = static_cast<uint64_t>(soon);
	constexpr uint32_t payload = 0x44DB7852, group = 0x22222222;
	bool (*const in_sync)() = clock_in_sync;
	bool (*const out_of_sync)() = clock_out_of_sync;
	// A copy must match a pending trigger in both time and cookie; one of them alone is not
	// enough. The clock is judged before lateness, so an unsynchronised clock refuses even a past
	// fire time that would otherwise fire at once. Without a fire time the clock does not matter.
	// The last field is the fire time as the datagram carries it, 0 for none.
	struct {
		const char *what;
		std::vector<uint8_t> bytes;
		std::vector<pending_trigger> pending;
		int32_t require_sync;
		bool (*synchronised)();
		trigger_verdict verdict;
		uint64_t carried;
	} cases[] = {
		{"a group fires", timed(0, 4, group), {}, 0, nullptr, verdict_fire, 0},
		{"a group is scheduled", timed(t, 12, group), {}, 0, nullptr, verdict_schedule, t},
		{"an unknown cookie", timed(t, 12, 0x33333333), {}, 0, nullptr, verdict_ignore, 0},
		{"a copy of a waiting trigger",
		 timed(t, 12, group),
		 {{soon, group, {}}},
		 0,
		 nullptr,
		 verdict_duplicate,
		 t},
		{"the same time for another cookie",
		 timed(t, 12, group),
		 {{soon, payload, {}}, {soon + 1, group, {}}},
		 0,
		 nullptr,
		 verdict_schedule,
		 t},
		{"unsynced, a fire time", timed(t), {}, 1, out_of_sync, verdict_unsynced, t},
		{"unsynced, a late fire time",
		 timed(static_cast<uint64_t>(now - 1)),
		 {},
		 1,
		 out_of_sync,
		 verdict_unsynced,
		 static_cast<uint64_t>(now - 1)},
		{"cannot tell, a fire time", timed(t), {}, 1, nullptr, verdict_unsynced, t},
		{"unsynced, no fire time", timed(0, 4), {}, 1, out_of_sync, verdict_fire, 0},
		{"unsynced, fire time 0", timed(0), {}, 1, out_of_sync, verdict_fire, 0},
		{"synchronised, a fire time", timed(t), {}, 1, in_sync, verdict_schedule, t},
		{"unsynced, not required", timed(t), {}, 0, out_of_sync, verdict_schedule, t},
	};
	for (const auto &c : cases) {
		kelvaroconfig.require_sync = c.require_sync;
		// Filled by position, so the values must follow the order of the members in
		// decision_input.
		const decision_input in{now, c.pending.data(), c.pending.size(), nullptr, INT64_MIN,
					0,   c.synchronised};
		decision_output out{0, 0, -1};
		EXPECT_EQ(decide_datagram(c.bytes.data(), c.bytes.size(), in_addr{}, in, &out),
			  c.verdict)
			<< c.what;
		if (c.verdict == verdict_ignore)
			continue;
		EXPECT_EQ(out.cookie, packet_cookie(c.bytes.data())) << c.what;
		EXPECT_EQ(out.carried, c.carried) << c.what;
		if (c.carried != 0) {
			EXPECT_EQ(out.fire_time, static_cast<int64_t>(c.carried)) << c.what;
		}
	}
	// The configuration is shared by the tests of this program, so the requirement must not
	// outlive this one.
	kelvaroconfig.require_sync = 0;
}

TEST(Refusals, OneRecordPerIntervalCountingTheRest)
{
	refusal_limit limit{};
	const int64_t s = refusal_interval_ns;
	// The interval runs from the last record written, and a refusal exactly one interval later is
	// due again. The record at s reports the two held back at 1 and s - 1, the one at 5 * s the
	// single one at s + 1, and the one at 7 * s the three after 5 * s.
	struct {
		int64_t at;
		bool logged;
		uint32_t earlier;
	} steps[] = {
		{0, true, 0},          {1, false, 0},         {s - 1, false, 0},
		{s, true, 2},          {s + 1, false, 0},     {5 * s, true, 1},
		{5 * s + 1, false, 0}, {5 * s + 2, false, 0}, {5 * s + 3, false, 0},
		{7 * s, true, 3},
	};
	for (const auto &step : steps) {
		// No step expects 99, so a count that was never written shows up.
		uint32_t earlier = 99;
		EXPECT_EQ(refusal_due(&limit, step.at, &earlier), step.logged) << step.at;
		if (step.logged) {
			EXPECT_EQ(earlier, step.earlier) << step.at;
		}
	}
}

} // namespace
