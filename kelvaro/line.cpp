// The trigger line: one small interface for the listener and clean_exit,
// driven either through the sysfs GPIO files or through the GPIO character
// device. The choice is made once, at start-up, from the settings: `chip`
// and `line` select the character device, anything else sysfs.
#include "line.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "lifecycle.h"
#include "line_backends.h"
#include "log.h"
#include "settings.h"

namespace {

bool use_cdev;
char number[text_size];

[[noreturn]] void refuse(const char *text)
{
	errno = EINVAL;
	log_error("%s\n", text);
	exitif(1, "%s", text);
	__builtin_unreachable();
}

} // namespace

void line_resolve()
{
	const bool chip = kelvaroconfig.chip[0] != '\0';
	const bool line = kelvaroconfig.line[0] != '\0';
	if (chip && !line)
		refuse("chip given without line in configuration file: give both or neither");
	if (line && !chip)
		refuse("line given without chip in configuration file: give both or neither");
	if (chip && kelvaroconfig.gpio >= 0)
		refuse("gpio and chip both given in configuration file: name the trigger line "
		       "one way");
	use_cdev = chip;
	if (use_cdev)
		cdev_resolve(kelvaroconfig.chip, kelvaroconfig.line);
	else
		snprintf(number, sizeof number, "%d", kelvaroconfig.gpio);
}

const char *line_text()
{
	return use_cdev ? cdev_line_text() : number;
}

bool line_on_cdev()
{
	return use_cdev;
}

void line_prepare()
{
	if (use_cdev)
		cdev_request();
	else
		gpio_export_line(kelvaroconfig.gpio);
}

void line_arm()
{
	// A request's set-config has nothing to do ahead.
	if (!use_cdev)
		gpio_arm_pulse(kelvaroconfig.gpio);
}

bool line_pulse()
{
	return use_cdev ? cdev_pulse() : trigger_pulse(kelvaroconfig.gpio);
}

void line_release()
{
	// Each backend releases only a line that this run prepared.
	if (use_cdev)
		cdev_release();
	else
		gpio_release_line();
}

int64_t pulse_edge_ns;

void note_edge()
{
	if (kelvaroconfig.report || kelvaroconfig.status)
		pulse_edge_ns = clock_ns(CLOCK_REALTIME);
}

void pulse_pause()
{
	timespec left{0, 100 * 1000 * 1000};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}
