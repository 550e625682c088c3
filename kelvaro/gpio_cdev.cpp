// The trigger line through the GPIO character device (/dev/gpiochipN) and
// the kernel's v2 uAPI. The line is requested once, as an input, and the
// request is held for the daemon's whole life, so that no other program can
// take the line; a pulse is one set-config to output low, 100 ms, and one
// back to input. No sysfs file is touched.
#include "line_backends.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "convert.h"
#include "lifecycle.h"
#include "log.h"
#include "settings.h"

// The records' layout is fixed by the kernel for 32- and 64-bit callers
// alike, so the board and the test host build the same requests.
static_assert(sizeof(gpiochip_info) == 68);
static_assert(sizeof(gpio_v2_line_info) == 256);
static_assert(sizeof(gpio_v2_line_config) == 272);
static_assert(sizeof(gpio_v2_line_request) == 592);
static_assert(GPIO_GET_CHIPINFO_IOCTL == 0x8044B401);
static_assert(GPIO_V2_GET_LINEINFO_IOCTL == 0xC100B405);
static_assert(GPIO_V2_GET_LINE_IOCTL == 0xC250B407);
static_assert(GPIO_V2_LINE_SET_CONFIG_IOCTL == 0xC110B40D);

namespace {

constexpr const char *consumer = "kelvaro";
constexpr size_t name_size = GPIO_MAX_NAME_SIZE + 1; // the kernel's names, terminated

int chip_fd = -1; // from resolution to the request
uint32_t offset;
char text[2 * text_size + 4 * name_size]; // "gpiochip0 (label) line 5 (name)"
int request_fd = -1;
gpio_v2_line_config output_low;
gpio_v2_line_config input;

// Logs and reports a fatal start-up error; `err` is the error number that
// exitif's report shows.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(int err, const char *format, ...)
{
	char message[512];
	va_list ap;
	va_start(ap, format);
	vsnprintf(message, sizeof message, format, ap);
	va_end(ap);
	log_error("%s\n", message);
	errno = err;
	exitif(1, "%s", message);
	__builtin_unreachable();
}

void copy_name(char *dest, const char (&src)[GPIO_MAX_NAME_SIZE])
{
	size_t n = strnlen(src, sizeof src);
	memcpy(dest, src, n);
	dest[n] = '\0';
}

// A name the kernel reports equals `wanted` only as a whole.
bool same_name(const char (&name)[GPIO_MAX_NAME_SIZE], const char *wanted)
{
	size_t n = strnlen(name, sizeof name);
	return strlen(wanted) == n && memcmp(name, wanted, n) == 0;
}

bool chip_info(int fd, gpiochip_info *info)
{
	memset(info, 0, sizeof *info);
	return ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, info) == 0;
}

// The kernel refuses a record whose padding is not zero.
bool line_info(int fd, uint32_t line, gpio_v2_line_info *info)
{
	memset(info, 0, sizeof *info);
	info->offset = line;
	return ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, info) == 0;
}

// gpiochip10 after gpiochip9: the names in the order of their numbers.
bool before(const char *a, const char *b)
{
	size_t la = strlen(a), lb = strlen(b);
	return la != lb ? la < lb : strcmp(a, b) < 0;
}

// A chip named by its device name or its label: every /dev/gpiochip* is
// asked for its chip info. The directory is read with getdents64 into a
// fixed buffer, as opendir would allocate one.
int find_chip(const char *wanted, gpiochip_info *info)
{
	int dir = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		fail(errno, "Can not read /dev to find GPIO chip %s: %s", wanted, strerror(errno));
	char found[2][text_size] = {}; // the first two matches in number order
	char unopened[text_size] = {}; // the first chip that did not open, and why
	int unopened_err = 0;
	int matches = 0;
	int chosen = -1;
	alignas(8) static char entries[4096];
	ssize_t got;
	while ((got = getdents64(dir, entries, sizeof entries)) > 0) {
		for (ssize_t at = 0; at < got;) {
			const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
			at += entry->d_reclen;
			const char *name = entry->d_name;
			if (strncmp(name, "gpiochip", 8) != 0 || strlen(name) + 6 > text_size)
				continue;
			char path[text_size];
			snprintf(path, sizeof path, "/dev/%.34s", name); // fits: checked above
			int fd = open(path, O_RDWR | O_CLOEXEC);
			if (fd < 0) {
				if (unopened_err == 0) {
					unopened_err = errno;
					strncpy0(unopened, path, sizeof unopened);
				}
				continue;
			}
			gpiochip_info candidate;
			if (!chip_info(fd, &candidate) || (!same_name(candidate.name, wanted) &&
							   !same_name(candidate.label, wanted))) {
				close(fd);
				continue;
			}
			if (++matches == 1) {
				chosen = fd;
				*info = candidate;
				strncpy0(found[0], path, sizeof found[0]);
				continue;
			}
			close(fd);
			if (before(path, found[0])) {
				memcpy(found[1], found[0], sizeof found[1]);
				strncpy0(found[0], path, sizeof found[0]);
			} else if (matches == 2 || before(path, found[1])) {
				strncpy0(found[1], path, sizeof found[1]);
			}
		}
	}
	close(dir);
	// A chip that could not be asked may be the one meant (a device
	// policy that leaves it out, say): the message says so.
	if (matches == 0 && unopened_err != 0)
		fail(unopened_err,
		     "GPIO chip %s not found: no /dev/gpiochip* has that name or label; %s could "
		     "not be opened: %s",
		     wanted, unopened, strerror(unopened_err));
	if (matches == 0)
		fail(ENOENT, "GPIO chip %s not found: no /dev/gpiochip* has that name or label",
		     wanted);
	if (matches > 1)
		fail(EINVAL, "GPIO chip %s is ambiguous: %s and %s both have that name or label",
		     wanted, found[0], found[1]);
	return chosen;
}

int open_chip(const char *chip, gpiochip_info *info)
{
	// A path names the file itself; anything else is a name or a label.
	if (!strchr(chip, '/'))
		return find_chip(chip, info);
	int fd = open(chip, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		if (errno == ENOENT)
			fail(ENOENT, "GPIO chip %s not found", chip);
		fail(errno, "Can not open GPIO chip %s: %s", chip, strerror(errno));
	}
	if (!chip_info(fd, info))
		fail(errno, "%s is not a GPIO chip: %s", chip, strerror(errno));
	return fd;
}

// Digits only: an offset (its range was checked when the file was read).
bool is_offset(const char *line)
{
	for (const char *p = line; *p; p++)
		if (*p < '0' || *p > '9')
			return false;
	return true;
}

uint32_t find_line(int fd, const char *chip, uint32_t lines, const char *line,
		   gpio_v2_line_info *info)
{
	if (is_offset(line)) {
		int64_t number = 0;
		parse_decimal(line, 0, 65535, &number);
		const auto wanted = static_cast<uint32_t>(number);
		if (wanted >= lines)
			fail(ENOENT, "GPIO line %s not found: %s has %u lines", line, chip, lines);
		if (!line_info(fd, wanted, info))
			fail(errno, "Can not read GPIO line %u of %s: %s", wanted, chip,
			     strerror(errno));
		return wanted;
	}
	uint32_t found = 0;
	uint32_t matches = 0;
	for (uint32_t i = 0; i < lines; i++) {
		gpio_v2_line_info candidate;
		if (!line_info(fd, i, &candidate))
			fail(errno, "Can not read GPIO line %u of %s: %s", i, chip,
			     strerror(errno));
		if (!same_name(candidate.name, line))
			continue;
		if (++matches > 1)
			fail(EINVAL,
			     "GPIO line %s is ambiguous: lines %u and %u of %s both have "
			     "that name",
			     line, found, i, chip);
		found = i;
		*info = candidate;
	}
	if (matches == 0)
		fail(ENOENT, "GPIO line %s not found on %s", line, chip);
	return found;
}

// "name (label)", or only the name when there is no label.
void describe(char *out, size_t size, const char *name, const char *label)
{
	if (label[0] != '\0')
		snprintf(out, size, "%s (%s)", name, label);
	else
		snprintf(out, size, "%s", name);
}

// The error number of a failed set-config, or 0; the debug line as for a
// failed sysfs write.
int set_config(gpio_v2_line_config *config, const char *what)
{
	if (ioctl(request_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, config) == 0)
		return 0;
	int err = errno;
	log_debug(1, "unable to set GPIO %s to %s: %s\n", text, what, strerror(err));
	return err;
}

} // namespace

void cdev_resolve(const char *chip, const char *line)
{
	gpiochip_info info;
	chip_fd = open_chip(chip, &info);
	char name[name_size], label[name_size], chip_text[2 * name_size + 4];
	copy_name(name, info.name);
	copy_name(label, info.label);
	describe(chip_text, sizeof chip_text, name, label);

	gpio_v2_line_info found;
	offset = find_line(chip_fd, chip_text, info.lines, line, &found);
	char line_name[name_size], number[text_size], line_part[text_size + 2 * name_size];
	copy_name(line_name, found.name);
	snprintf(number, sizeof number, "line %u", offset);
	describe(line_part, sizeof line_part, number, line_name);
	snprintf(text, sizeof text, "%s %s", chip_text, line_part);

	// A dry run needs no more of the chip.
	if (kelvaroconfig.test_mode) {
		close(chip_fd);
		chip_fd = -1;
	}
}

const char *cdev_line_text()
{
	return text;
}

void cdev_request()
{
	gpio_v2_line_request request;
	memset(&request, 0, sizeof request);
	request.offsets[0] = offset;
	request.num_lines = 1;
	strncpy0(request.consumer, consumer, sizeof request.consumer);
	request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
	if (ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
		int err = errno;
		if (err != EBUSY)
			fail(err, "Can not request GPIO %s: %s", text, strerror(err));
		// A held request belongs to a live holder: say who it is.
		gpio_v2_line_info holder;
		char who[name_size] = "";
		if (line_info(chip_fd, offset, &holder))
			copy_name(who, holder.consumer);
		if (strcmp(who, "sysfs") == 0)
			fail(err,
			     "GPIO %s is busy: held by \"sysfs\", it is still exported; free "
			     "it by writing its number to /sys/class/gpio/unexport",
			     text);
		fail(err, "GPIO %s is busy: held by \"%s\"", text, who);
	}
	request_fd = request.fd;
	close(chip_fd);
	chip_fd = -1;

	// Built once, not on every trigger. One attribute sets the output
	// value of the request's only line (bit 0 of the mask) to 0.
	memset(&output_low, 0, sizeof output_low);
	output_low.flags = GPIO_V2_LINE_FLAG_OUTPUT;
	output_low.num_attrs = 1;
	output_low.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
	output_low.attrs[0].attr.values = 0;
	output_low.attrs[0].mask = 1;
	memset(&input, 0, sizeof input);
	input.flags = GPIO_V2_LINE_FLAG_INPUT;
}

bool cdev_pulse()
{
	// Both steps are taken even after the first has failed, so that the
	// line ends as an input where it can; the first failure is reported.
	const char *failed = "output low";
	int err = set_config(&output_low, failed);
	note_edge();
	pulse_pause();
	int released = set_config(&input, "input");
	if (err == 0 && released != 0) {
		failed = "input";
		err = released;
	}
	if (err == 0)
		return true;
	// At any debug level: a dead line must not pass for a trigger.
	log_error("Trigger pulse on GPIO %s failed: could not set it to %s: %s\n", text, failed,
		  strerror(err));
	return false;
}

void cdev_release()
{
	if (request_fd < 0)
		return;
	// Closing a request leaves the line as it is, an output if it was one:
	// input first, then close.
	set_config(&input, "input");
	close(request_fd);
	request_fd = -1;
}
