// The wake-up margin that each board learns: how long before a fire time the
// timer wakes the daemon, which then spins on the clock for the rest. It is
// set from how late the board's recent timer wake-ups came, so that a quiet
// board spins little and a noisy one spins long enough to cover its late
// wake-ups.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int64_t margin_initial_ns = 300000; // until the window has learned enough
constexpr int64_t margin_min_ns = 50000;
constexpr int64_t margin_max_ns = 2000000;
constexpr size_t margin_window_size = 32;  // wake-ups remembered
constexpr size_t margin_tail_rank = 2;     // the tail: the window's second latest
constexpr size_t margin_learned_after = 8; // wake-ups before the margin may shrink
// A timer of CLOCK_REALTIME that fires this late was moved by a step of the
// clock, not delayed: it says nothing of the board's wake-ups.
constexpr int64_t margin_step_ns = 50000000;

// The lateness of the latest timer wake-ups, in a ring.
struct wake_window {
	int64_t late_ns[margin_window_size];
	size_t count; // samples held, up to margin_window_size
	size_t next;  // where the next one goes
};

// Keeps how late one timer wake-up came against the timer's expiry; a
// negative one counts as on time, one beyond margin_step_ns not at all.
void margin_record(wake_window *window, int64_t late_ns);

// The margin for the next wake-up: the window's upper tail (its second
// latest wake-up, so that one stray wake-up does not set it) plus a quarter
// and 20 us, within margin_min_ns and margin_max_ns; never below
// margin_initial_ns before margin_learned_after wake-ups.
int64_t margin_of(const wake_window &window);

// Whether a margin differs from the one last logged by more than a quarter.
bool margin_moved(int64_t logged_ns, int64_t margin_ns);
