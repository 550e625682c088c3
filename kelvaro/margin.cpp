// The learned wake-up margin: a window of timer lateness and its tail.
#include "margin.h"

// A zeroed window is a valid empty start; once the ring is full, each new sample replaces the
// oldest.
void margin_record(wake_window *window, int64_t late_ns)
{
	if (late_ns > margin_step_ns)
		return;
	window->late_ns[window->next] = late_ns < 0 ? 0 : late_ns;
	window->next = (window->next + 1) % margin_window_size;
	if (window->count < margin_window_size)
		window->count++;
}

int64_t margin_of(const wake_window &window)
{
	if (window.count == 0)
		return margin_initial_ns;
	// The latest wake-ups, latest first, in one pass: the window is unordered.
	int64_t top[margin_tail_rank] = {};
	for (size_t i = 0; i < window.count; i++) {
		int64_t late = window.late_ns[i];
		// Keeps top in descending order: a larger sample pushes the smaller ones down a rank, so
		// 5, 9, 7 leaves 9, 7.
		for (size_t k = 0; k < margin_tail_rank; k++) {
			if (late > top[k]) {
				const int64_t pushed = top[k];
				top[k] = late;
				late = pushed;
			}
		}
	}
	// With a single sample the tail is that sample, not the zero still filling top[1].
	const size_t rank = window.count < margin_tail_rank ? window.count : margin_tail_rank;
	const int64_t tail = top[rank - 1];
	// A tail of 100000 gives 145000, which the next check raises to 300000 while fewer than 8
	// samples are held.
	int64_t margin = tail + tail / 4 + 20000;
	if (window.count < margin_learned_after && margin < margin_initial_ns)
		margin = margin_initial_ns;
	if (margin < margin_min_ns)
		margin = margin_min_ns;
	if (margin > margin_max_ns)
		margin = margin_max_ns;
	return margin;
}

bool margin_moved(int64_t logged_ns, int64_t margin_ns)
{
	const int64_t change =
		margin_ns > logged_ns ? margin_ns - logged_ns : logged_ns - margin_ns;
	// Exactly a quarter is not a move: from 100000, 125000 gives false and 125001 true.
	return change * 4 > logged_ns;
}
