// The learned wake-up margin as a function of the window of timer lateness.
#include "margin.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Margins and lateness are in nanoseconds; the tables give microseconds and multiply by this.
constexpr int64_t us = 1000;

// Wake-ups are recorded one at a time, oldest first, so in a long list the later ones push out the
// earlier.
wake_window window_of(const std::vector<int64_t> &late_us)
{
	wake_window w{};
	for (int64_t late : late_us)
		margin_record(&w, late * us);
	return w;
}

std::vector<int64_t> repeat(int64_t late_us, size_t n)
{
	return std::vector<int64_t>(n, late_us);
}

std::vector<int64_t> operator+(std::vector<int64_t> a, const std::vector<int64_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

struct margin_case {
	const char *what;
	std::vector<int64_t> late_us; // in the order of the wake-ups
	double margin_us;
};

TEST(Margin, FromTheWindow)
{
	// tail: the second latest wake-up of the last 32; margin: tail + tail/4 + 20 us
	const margin_case cases[] = {
		{"nothing learned yet", {}, 300},
		{"few wake-ups never shrink it", repeat(10, 7), 300},
		{"but may grow it at once", {400}, 520},
		{"a tight distribution", repeat(10, 30) + std::vector<int64_t>{30, 40}, 57.5},
		{"the floor", repeat(2, 32), 50},
		{"negative lateness counts as on time", repeat(-5, 32), 50},
		{"a wide one", {20, 400, 90, 35, 700, 60, 250, 30, 120, 80, 45, 980, 33, 66}, 895},
		{"one stray wake-up does not set it", repeat(40, 31) + std::vector<int64_t>{1500},
		 70},
		{"a burst of late wake-ups", repeat(30, 20) + repeat(800, 5), 1020},
		{"is forgotten 32 wake-ups later", repeat(800, 5) + repeat(30, 32), 57.5},
		{"the ceiling", repeat(5000, 10), 2000},
		{"a step of the clock is not a wake-up",
		 repeat(30, 31) + std::vector<int64_t>{60000}, 57.5},
		{"a wake-up just short of a step still is", repeat(30, 31) + repeat(49000, 2),
		 2000},
	};
	for (const margin_case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(margin_of(window_of(c.late_us)), static_cast<int64_t>(c.margin_us * us));
	}
}

TEST(Margin, WindowIsARingOfTheLatest)
{
	wake_window w = window_of(repeat(100, 100));
	EXPECT_EQ(w.count, margin_window_size);
	for (int64_t i = 0; i < 30; i++)
		margin_record(&w, 10 * us);
	// The second latest is still 100, so 100 + 25 + 20 = 145. One more wake-up leaves a single
	// 100, the tail drops to 10, and 32.5 is raised to the floor of 50.
	EXPECT_EQ(margin_of(w), 145 * us); // two of the 100 left: the tail
	margin_record(&w, 10 * us);
	EXPECT_EQ(margin_of(w), 50 * us);
}

// The quarter is taken from the logged margin, in both directions: for 300 it is 75, so 375 and
// 225 have not moved, while 376 and 224 have.
TEST(Margin, MovedByMoreThanAQuarter)
{
	const struct {
		int64_t logged_us, margin_us;
		bool moved;
	} cases[] = {
		{300, 300, false}, {300, 375, false}, {300, 376, true},
		{300, 225, false}, {300, 224, true},  {50, 2000, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.margin_us);
		EXPECT_EQ(margin_moved(c.logged_us * us, c.margin_us * us), c.moved);
	}
}

} // namespace
