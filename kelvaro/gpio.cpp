// The trigger line through the kernel's sysfs GPIO files. Every file is
// opened for one write and closed again at once; the direction file of a
// scheduled pulse is opened just before the pulse's time, inside the
// listener's wake-up margin, for its one write at the time.
#include "line_backends.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "lifecycle.h"
#include "log.h"
#include "settings.h"

namespace {

// Opens an existing file write-only, writes once and closes it. Returns
// false when the open fails; *written gets the result of the write.
bool sysfs_write(const char *path, const void *bytes, size_t len, ssize_t *written)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return false;
	*written = write(fd, bytes, len);
	close(fd);
	return true;
}

// The paths are formatted once per line number, not on every trigger.
struct line_paths {
	int gpio = -1;
	char direction[text_size];
	char value[text_size];
};
line_paths paths;

// The line that this run has exported and set to input, or -1. Only that
// line is released at exit: before it is prepared, the line may be another
// program's output.
int prepared_gpio = -1;

// The direction file opened ahead of a scheduled pulse, or -1: opening a
// sysfs file costs about as much as the spread the cameras should have.
int armed_direction = -1;

const line_paths &paths_for(int gpio)
{
	if (paths.gpio != gpio) {
		snprintf(paths.direction, sizeof paths.direction,
			 "/sys/class/gpio/gpio%d/direction", gpio);
		snprintf(paths.value, sizeof paths.value, "/sys/class/gpio/gpio%d/value", gpio);
		paths.gpio = gpio;
	}
	return paths;
}

[[noreturn]] void direction_missing(const char *path)
{
	log_error("can not open the GPIO direction pseudofile %s\n", path);
	exitif(1, "can not open the GPIO direction pseudofile %s", path);
	__builtin_unreachable();
}

// The direction write on a file that is open already (armed), or else on
// one opened for it.
int set_dir(int gpio, int output, int armed)
{
	const char *path = paths_for(gpio).direction;
	// The kernel reads the terminating zero as part of the text; keep it.
	const char *text = output ? "out" : "in";
	size_t len = output ? sizeof "out" : sizeof "in";
	ssize_t written = 0;
	if (armed >= 0) {
		written = write(armed, text, len);
		close(armed);
	} else if (!sysfs_write(path, text, len, &written)) {
		direction_missing(path);
	}
	// "in\0" is 3 bytes: 2 or fewer means not even "in" arrived.
	if (written <= 2) {
		log_debug(1, "unable to set GPIO %d direction to %s\n", gpio, text);
		return -1;
	}
	return 0;
}

} // namespace

int gpio_set_dir(int gpio, int output)
{
	return set_dir(gpio, output, -1);
}

void gpio_arm_pulse(int gpio)
{
	if (armed_direction >= 0)
		return; // armed for a pulse that the clock postponed
	armed_direction = open(paths_for(gpio).direction, O_WRONLY);
	if (armed_direction < 0)
		direction_missing(paths_for(gpio).direction);
}

int gpio_set_value(int gpio, int value)
{
	const char *path = paths_for(gpio).value;
	const char *text = value ? "1" : "0";
	ssize_t written = 0;
	if (!sysfs_write(path, text, 2, &written)) {
		log_error("can not open the GPIO value pseudofile\n");
		exitif(1, "can not open the GPIO value pseudofile");
	}
	if (written != 2) {
		log_debug(1, "unable to set GPIO %d value to %d\n", gpio, value ? 1 : 0);
		return -1;
	}
	return 0;
}

void gpio_export_line(int gpio)
{
	const char *path = "/sys/class/gpio/export";
	char number[text_size];
	int len = snprintf(number, sizeof number, "%d", gpio);
	ssize_t written = 0;
	if (!sysfs_write(path, number, static_cast<size_t>(len), &written)) {
		log_error("Can not open %s\n", path);
		exitif(1, "Can not open %s", path);
	}
	// The kernel refuses a second export; after an earlier run that is normal.
	if (written != len)
		log_debug(1, "unable to export GPIO %d (may already be exported)\n", gpio);
	gpio_set_dir(gpio, 0);
	prepared_gpio = gpio;
}

void gpio_release_line()
{
	if (prepared_gpio >= 0)
		gpio_set_dir(prepared_gpio, 0);
}

bool trigger_pulse(int gpio)
{
	// Every step is taken even after one has failed, so that the line ends
	// as an input where it can; the first failure is the one reported.
	const char *failed = nullptr;
	const char *path = nullptr;
	const int armed = armed_direction;
	armed_direction = -1;
	// "out" makes the line an output driven low: the edge is that write's,
	// and the "0" after it only keeps the line low.
	const int out = set_dir(gpio, 1, armed);
	note_edge();
	if (out != 0) {
		failed = "out";
		path = paths_for(gpio).direction;
	}
	if (gpio_set_value(gpio, 0) != 0 && !failed) {
		failed = "0";
		path = paths_for(gpio).value;
	}
	pulse_pause();
	if (gpio_set_dir(gpio, 0) != 0 && !failed) {
		failed = "in";
		path = paths_for(gpio).direction;
	}
	if (!failed)
		return true;
	// At any debug level: a dead line must not pass for a trigger.
	log_error("Trigger pulse on GPIO %d failed: could not write \"%s\" to %s\n", gpio, failed,
		  path);
	return false;
}
