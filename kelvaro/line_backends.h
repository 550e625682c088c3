// The two backends behind line.h, for line.cpp only (and each other's
// shared pause): the sysfs GPIO files and the GPIO character device.
#pragma once

// Right after the write that drove the line low has returned: its time is
// the pulse's edge, for reports and the status answer.
void note_edge();
// The pulse's 100 ms, in full even when a signal interrupts the sleep.
void pulse_pause();

// --- sysfs (gpio.cpp) ---

// Each returns 0, or -1 when the write came up short (a debug line says so).
int gpio_set_dir(int gpio, int output);
// Opens the direction file for the next pulse's "out", ahead of its time.
void gpio_arm_pulse(int gpio);
int gpio_set_value(int gpio, int value);
// Exports the line and sets it to input; the line is then this run's to release.
void gpio_export_line(int gpio);
// At exit: sets the line back to input, only if this run prepared it.
void gpio_release_line();
// Direction out, value 0, 100 ms, direction in. False, after one error
// record naming the line and the file, when a write came up short.
bool trigger_pulse(int gpio);

// --- the character device (gpio_cdev.cpp) ---

// Finds the chip and the line on it, and keeps the chip open for the
// request; every failure is fatal and names what was not found.
void cdev_resolve(const char *chip, const char *line);
// "gpiochip0 (label) line 5 (name)", once resolved.
const char *cdev_line_text();
// Requests the resolved line as an input, consumer "kelvaro", and holds it.
void cdev_request();
// Output low, 100 ms, input. False, after one error record naming the line
// and the step, when a set-config failed.
bool cdev_pulse();
// Sets the line to input and closes the request, only if this run made one.
void cdev_release();
