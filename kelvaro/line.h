// The trigger line: one interface for the listener and clean_exit, the
// backend (sysfs or the GPIO character device) chosen once at start-up.
#pragma once

#include <cstdint>

// Start-up, also with -t: checks the line settings, chooses the sysfs files
// or the character device, and resolves the line; fatal when it names none.
void line_resolve();
// The line as the summary names it after "activating GPIO".
const char *line_text();
// True when the line is on the GPIO character device.
bool line_on_cdev();
// Start-up, not with -t: sysfs export and input, or the request as input.
void line_prepare();
// Just before a pulse whose time is known: does the slow part of its first
// step ahead, so that only the step itself is left for the fire time.
void line_arm();
// Output low, 100 ms, input; false after its ERROR record when a step failed.
bool line_pulse();
// At exit: input again, for a line this run prepared.
void line_release();
// With `report`: CLOCK_REALTIME ns read as the last pulse's pause began,
// right after the write that pulled the line low.
extern int64_t pulse_edge_ns;
