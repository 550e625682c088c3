// An observer preloaded (LD_PRELOAD) into a program under test: it makes
// plain files at /dev/<name> answer the GPIO character device's v2 ioctls in
// place of the kernel, and records every one with its fields and a
// CLOCK_MONOTONIC timestamp, so that a request and a pulse are seen where no
// GPIO chip exists: on the simulated board, and under qemu-user, which does
// not pass these ioctls through. It checks the records as the kernel does
// (padding, attribute and flag rules) and answers EINVAL where the kernel
// would. Plain libc and libdl, so that it builds for the board as well.
//
//   GPIO_OBSERVER_LOG     file each record is appended to; nothing is recorded without it
//   GPIO_OBSERVER_CHIPS   the chips, separated by ";", each NAME:LABEL:LINES[:LINE NAMES]
//                         with the line names separated by ","; a file /dev/NAME
//                         is that chip
//   GPIO_OBSERVER_BUSY    lines held by another program, separated by ";", each
//                         NAME:OFFSET:CONSUMER; requesting one answers EBUSY
//   GPIO_OBSERVER_REQUEST_ERRNO     make every line request fail with this errno
//   GPIO_OBSERVER_SET_CONFIG_ERRNO  make set-config fail with this errno, on the
//   GPIO_OBSERVER_SET_CONFIG_CALLS  calls listed (1-based: "2,5-7,9-"; default all)
//   GPIO_OBSERVER_MIRROR  a directory with direction and value files (the
//                         benchmark's FIFOs): every change of a requested line
//                         is written there as sysfs would receive it
//
// Records, one line each, the kind first, then key=value separated by spaces:
//   chipinfo pid=P t=NS chip=NAME result=R errno=E
//   lineinfo pid=P t=NS chip=NAME offset=N result=R errno=E
//   request pid=P t=NS chip=NAME offsets=N,.. num_lines=N consumer=TEXT flags=F attrs=A
//           event_buffer_size=N result=R errno=E fd=N
//   set_config pid=P t=NS chip=NAME offset=N fd=N flags=F attrs=A call=N result=R errno=E
//   release pid=P t=NS chip=NAME offset=N fd=N           (the request closed)
//   ioctl pid=P t=NS path=PATH request=0x.. result=R errno=E  (another GPIO ioctl)
// F is the flag names joined by "|" ("0" for none); A is "-" or the attributes,
// each ID:VALUE/MASK with ID flags, output_values or debounce. t is taken first
// thing in each call.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

using ioctl_fn = int (*)(int, unsigned long, void *);
using close_fn = int (*)(int);

constexpr int max_chips = 4;
constexpr int max_lines = 64;
constexpr int max_requests = 8;

struct line_state {
	char name[GPIO_MAX_NAME_SIZE];
	char holder[GPIO_MAX_NAME_SIZE]; // another program's request
	bool requested;                  // by this process
	bool output;
	bool value;
	bool input_flag; // the direction flag the line was last given
};

struct chip {
	char name[GPIO_MAX_NAME_SIZE];
	char label[GPIO_MAX_NAME_SIZE];
	uint32_t lines;
	line_state line[max_lines];
};

struct request {
	int fd = -1;
	int chip;
	uint32_t offset;
	char consumer[GPIO_MAX_NAME_SIZE];
};

chip chips[max_chips];
int nchips;
request requests[max_requests];
bool configured;
unsigned long set_config_calls;

int64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void copy_field(char *dest, size_t size, const char *from, const char *to)
{
	size_t n = static_cast<size_t>(to - from);
	if (n >= size)
		n = size - 1;
	memcpy(dest, from, n);
	dest[n] = '\0';
}

// Splits "a:b:c" at ':' into at most `max` fields.
int split(char *text, char sep, char **fields, int max)
{
	int n = 0;
	fields[n++] = text;
	for (char *p = text; *p && n < max; p++) {
		if (*p == sep) {
			*p = '\0';
			fields[n++] = p + 1;
		}
	}
	return n;
}

chip *chip_named(const char *name)
{
	for (int i = 0; i < nchips; i++)
		if (strcmp(chips[i].name, name) == 0)
			return &chips[i];
	return nullptr;
}

void configure()
{
	configured = true;
	static char copy[4096];
	const char *given = getenv("GPIO_OBSERVER_CHIPS");
	snprintf(copy, sizeof copy, "%s", given ? given : "");
	char *save = nullptr;
	for (char *c = strtok_r(copy, ";", &save); c && nchips < max_chips;
	     c = strtok_r(nullptr, ";", &save)) {
		char *f[4];
		int n = split(c, ':', f, 4);
		if (n < 3)
			continue;
		chip &k = chips[nchips++];
		snprintf(k.name, sizeof k.name, "%s", f[0]);
		snprintf(k.label, sizeof k.label, "%s", f[1]);
		k.lines = static_cast<uint32_t>(atoi(f[2]));
		if (k.lines > max_lines)
			k.lines = max_lines;
		if (n == 4) {
			const char *p = f[3];
			for (uint32_t i = 0; i < k.lines && *p; i++) {
				const char *end = strchr(p, ',');
				if (!end)
					end = p + strlen(p);
				copy_field(k.line[i].name, sizeof k.line[i].name, p, end);
				p = *end ? end + 1 : end;
			}
		}
		for (uint32_t i = 0; i < k.lines; i++)
			k.line[i].input_flag = true;
	}
	static char busy[1024];
	const char *held = getenv("GPIO_OBSERVER_BUSY");
	snprintf(busy, sizeof busy, "%s", held ? held : "");
	for (char *b = strtok_r(busy, ";", &save); b; b = strtok_r(nullptr, ";", &save)) {
		char *f[3];
		if (split(b, ':', f, 3) != 3)
			continue;
		chip *k = chip_named(f[0]);
		auto offset = static_cast<uint32_t>(atoi(f[1]));
		if (k && offset < k->lines)
			snprintf(k->line[offset].holder, sizeof k->line[offset].holder, "%s", f[2]);
	}
}

struct record {
	char text[2048];
	size_t used;
};

__attribute__((format(printf, 2, 3))) void add(record *r, const char *format, ...)
{
	if (r->used >= sizeof r->text)
		return;
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(r->text + r->used, sizeof r->text - r->used, format, ap);
	va_end(ap);
	if (n > 0)
		r->used += static_cast<size_t>(n);
}

close_fn real_close()
{
	static close_fn fn = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
	return fn;
}

void write_record(record *r)
{
	add(r, "\n");
	const char *log = getenv("GPIO_OBSERVER_LOG");
	if (!log)
		return;
	int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	ssize_t ignored = write(fd, r->text, r->used);
	(void)ignored;
	real_close()(fd);
}

void add_flags(record *r, uint64_t flags)
{
	static const char *const names[] = {
		"used",           "active_low",     "input",         "output",
		"edge_rising",    "edge_falling",   "open_drain",    "open_source",
		"bias_pull_up",   "bias_pull_down", "bias_disabled", "event_clock_realtime",
		"event_clock_hte"};
	if (flags == 0) {
		add(r, "0");
		return;
	}
	const char *sep = "";
	for (unsigned bit = 0; bit < 64; bit++) {
		if (!(flags & (uint64_t{1} << bit)))
			continue;
		if (bit < sizeof names / sizeof names[0])
			add(r, "%s%s", sep, names[bit]);
		else
			add(r, "%s0x%llx", sep,
			    static_cast<unsigned long long>(uint64_t{1} << bit));
		sep = "|";
	}
}

void add_attrs(record *r, const gpio_v2_line_config &c)
{
	if (c.num_attrs == 0) {
		add(r, "-");
		return;
	}
	for (uint32_t i = 0; i < c.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; i++) {
		const gpio_v2_line_config_attribute &a = c.attrs[i];
		const char *sep = i ? "," : "";
		unsigned long long mask = a.mask;
		switch (a.attr.id) {
		case GPIO_V2_LINE_ATTR_ID_FLAGS:
			add(r, "%sflags:", sep);
			add_flags(r, a.attr.flags);
			add(r, "/0x%llx", mask);
			break;
		case GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES:
			add(r, "%soutput_values:0x%llx/0x%llx", sep,
			    static_cast<unsigned long long>(a.attr.values), mask);
			break;
		case GPIO_V2_LINE_ATTR_ID_DEBOUNCE:
			add(r, "%sdebounce:%u/0x%llx", sep, a.attr.debounce_period_us, mask);
			break;
		default:
			add(r, "%sid%u/0x%llx", sep, a.attr.id, mask);
		}
	}
}

bool zero(const void *p, size_t n)
{
	const auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

// The kernel's rules for a flag set (gpio_v2_line_flags_validate).
bool flags_valid(uint64_t flags)
{
	const uint64_t in = GPIO_V2_LINE_FLAG_INPUT, out = GPIO_V2_LINE_FLAG_OUTPUT;
	const uint64_t known =
		(GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE << 1) - 1 - GPIO_V2_LINE_FLAG_USED;
	const uint64_t edges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
	const uint64_t drive = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
	const uint64_t bias = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
			      GPIO_V2_LINE_FLAG_BIAS_DISABLED;
	if (flags & ~known)
		return false;
	if ((flags & in) && (flags & out))
		return false;
	if ((flags & edges) && !(flags & in))
		return false;
	if ((flags & drive) == drive || ((flags & drive) && !(flags & out)))
		return false;
	if ((flags & bias) && !(flags & (in | out)))
		return false;
	return __builtin_popcountll(flags & bias) <= 1;
}

// The kernel's rules for a line configuration (gpio_v2_line_config_validate).
bool config_valid(const gpio_v2_line_config &c)
{
	if (c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !zero(c.padding, sizeof c.padding))
		return false;
	for (uint32_t i = 0; i < c.num_attrs; i++)
		if (c.attrs[i].attr.padding != 0)
			return false;
	if (!zero(&c.attrs[c.num_attrs],
		  (GPIO_V2_LINE_NUM_ATTRS_MAX - c.num_attrs) * sizeof c.attrs[0]))
		return false;
	return flags_valid(c.flags);
}

bool output_value(const gpio_v2_line_config &c)
{
	for (uint32_t i = 0; i < c.num_attrs; i++)
		if (c.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES &&
		    (c.attrs[i].mask & 1))
			return c.attrs[i].attr.values & 1;
	return false;
}

void apply(line_state &l, const gpio_v2_line_config &c)
{
	if (c.flags & GPIO_V2_LINE_FLAG_OUTPUT) {
		l.output = true;
		l.input_flag = false;
		l.value = output_value(c);
	} else if (c.flags & GPIO_V2_LINE_FLAG_INPUT) {
		l.output = false;
		l.input_flag = true;
	}
}

int finish(record *r, int result, int err)
{
	add(r, " result=%d errno=%d", result, result < 0 ? err : 0);
	write_record(r);
	if (result < 0)
		errno = err;
	return result;
}

bool calls_match(const char *list, unsigned long n)
{
	if (!list || !*list)
		return true;
	char copy[256];
	snprintf(copy, sizeof copy, "%s", list);
	char *save = nullptr;
	for (char *item = strtok_r(copy, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
		char *dash = strchr(item, '-');
		unsigned long first = strtoul(item, nullptr, 10);
		unsigned long last = dash ? (dash[1] ? strtoul(dash + 1, nullptr, 10) : 0) : first;
		if (n >= first && (last == 0 || n <= last))
			return true;
	}
	return false;
}

// With GPIO_OBSERVER_MIRROR, each change of a requested line is also
// written, as the sysfs files would receive it, to DIR/direction and
// DIR/value (FIFOs held by a probe): the benchmark stamps the character
// device's edges where it stamps the sysfs ones. Opened once, at the request,
// so that a pulse costs one write per file.
int mirror_direction = -1, mirror_value = -1;

void open_mirror()
{
	const char *dir = getenv("GPIO_OBSERVER_MIRROR");
	if (!dir || !*dir || mirror_direction >= 0)
		return;
	char path[512];
	snprintf(path, sizeof path, "%s/direction", dir);
	mirror_direction = open(path, O_WRONLY | O_CLOEXEC);
	snprintf(path, sizeof path, "%s/value", dir);
	mirror_value = open(path, O_WRONLY | O_CLOEXEC);
}

void mirror(const line_state &l)
{
	if (mirror_direction < 0)
		return;
	ssize_t ignored;
	if (!l.output) {
		ignored = write(mirror_direction, "in", 3);
	} else {
		ignored = write(mirror_direction, "out", 4);
		if (mirror_value >= 0)
			ignored = write(mirror_value, l.value ? "1" : "0", 2);
	}
	(void)ignored;
}

int chip_ioctl(int64_t t, chip &k, unsigned long req, void *arg)
{
	record r{};
	if (req == GPIO_GET_CHIPINFO_IOCTL) {
		add(&r, "chipinfo pid=%d t=%lld chip=%s", getpid(), static_cast<long long>(t),
		    k.name);
		auto *info = static_cast<gpiochip_info *>(arg);
		memset(info, 0, sizeof *info);
		snprintf(info->name, sizeof info->name, "%s", k.name);
		snprintf(info->label, sizeof info->label, "%s", k.label);
		info->lines = k.lines;
		return finish(&r, 0, 0);
	}
	if (req == GPIO_V2_GET_LINEINFO_IOCTL) {
		auto *info = static_cast<gpio_v2_line_info *>(arg);
		add(&r, "lineinfo pid=%d t=%lld chip=%s offset=%u", getpid(),
		    static_cast<long long>(t), k.name, info->offset);
		if (!zero(info->padding, sizeof info->padding) || info->offset >= k.lines)
			return finish(&r, -1, EINVAL);
		const line_state &l = k.line[info->offset];
		uint32_t offset = info->offset;
		memset(info, 0, sizeof *info);
		info->offset = offset;
		memcpy(info->name, l.name, sizeof info->name);
		if (l.holder[0])
			memcpy(info->consumer, l.holder, sizeof info->consumer);
		for (const request &q : requests)
			if (q.fd >= 0 && &chips[q.chip] == &k && q.offset == offset)
				memcpy(info->consumer, q.consumer, sizeof info->consumer);
		if (l.holder[0] || l.requested)
			info->flags |= GPIO_V2_LINE_FLAG_USED;
		info->flags |= l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
		return finish(&r, 0, 0);
	}
	if (req == GPIO_V2_GET_LINE_IOCTL) {
		auto *q = static_cast<gpio_v2_line_request *>(arg);
		add(&r, "request pid=%d t=%lld chip=%s offsets=", getpid(),
		    static_cast<long long>(t), k.name);
		for (uint32_t i = 0; i < q->num_lines && i < GPIO_V2_LINES_MAX; i++)
			add(&r, "%s%u", i ? "," : "", q->offsets[i]);
		add(&r, " num_lines=%u consumer=%.*s flags=", q->num_lines,
		    static_cast<int>(sizeof q->consumer), q->consumer);
		add_flags(&r, q->config.flags);
		add(&r, " attrs=");
		add_attrs(&r, q->config);
		add(&r, " event_buffer_size=%u", q->event_buffer_size);
		int result = -1, err = 0;
		if (q->num_lines == 0 || q->num_lines > GPIO_V2_LINES_MAX ||
		    !zero(q->padding, sizeof q->padding) || !config_valid(q->config)) {
			err = EINVAL;
		} else if (q->num_lines != 1 || q->offsets[0] >= k.lines) {
			err = EINVAL; // one line is all this observer models
		} else if (k.line[q->offsets[0]].holder[0] || k.line[q->offsets[0]].requested) {
			err = EBUSY;
		} else if (getenv("GPIO_OBSERVER_REQUEST_ERRNO") &&
			   *getenv("GPIO_OBSERVER_REQUEST_ERRNO")) {
			err = atoi(getenv("GPIO_OBSERVER_REQUEST_ERRNO"));
		} else {
			request *slot = nullptr;
			for (request &s : requests)
				if (s.fd < 0 && !slot)
					slot = &s;
			int line_fd = slot ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
			if (line_fd < 0) {
				err = EMFILE;
			} else {
				slot->fd = line_fd;
				slot->chip = static_cast<int>(&k - chips);
				slot->offset = q->offsets[0];
				memcpy(slot->consumer, q->consumer, sizeof slot->consumer);
				slot->consumer[sizeof slot->consumer - 1] = '\0';
				line_state &l = k.line[q->offsets[0]];
				l.requested = true;
				apply(l, q->config);
				open_mirror();
				mirror(l);
				q->fd = line_fd;
				result = 0;
			}
		}
		add(&r, " result=%d errno=%d fd=%d", result, result < 0 ? err : 0,
		    result < 0 ? -1 : q->fd);
		write_record(&r);
		if (result < 0)
			errno = err;
		return result;
	}
	// Any other GPIO request: the kernel would know it; this observer does not.
	add(&r, "ioctl pid=%d t=%lld path=/dev/%s request=0x%lx", getpid(),
	    static_cast<long long>(t), k.name, req);
	return finish(&r, -1, ENOTTY);
}

int request_ioctl(int64_t t, request &q, unsigned long req, void *arg)
{
	record r{};
	chip &k = chips[q.chip];
	if (req != GPIO_V2_LINE_SET_CONFIG_IOCTL) {
		add(&r, "ioctl pid=%d t=%lld path=request fd=%d request=0x%lx", getpid(),
		    static_cast<long long>(t), q.fd, req);
		return finish(&r, -1, ENOTTY);
	}
	const auto *c = static_cast<const gpio_v2_line_config *>(arg);
	unsigned long call = ++set_config_calls;
	int err = 0;
	const char *fail = getenv("GPIO_OBSERVER_SET_CONFIG_ERRNO");
	if (!config_valid(*c))
		err = EINVAL;
	else if (fail && *fail && calls_match(getenv("GPIO_OBSERVER_SET_CONFIG_CALLS"), call))
		err = atoi(fail);
	// The line changes, and a probe hears of it, before this call records itself.
	if (err == 0) {
		apply(k.line[q.offset], *c);
		mirror(k.line[q.offset]);
	}
	add(&r, "set_config pid=%d t=%lld chip=%s offset=%u fd=%d flags=", getpid(),
	    static_cast<long long>(t), k.name, q.offset, q.fd);
	add_flags(&r, c->flags);
	add(&r, " attrs=");
	add_attrs(&r, *c);
	add(&r, " call=%lu", call);
	return finish(&r, err ? -1 : 0, err);
}

request *request_of(int fd)
{
	for (request &q : requests)
		if (q.fd >= 0 && q.fd == fd)
			return &q;
	return nullptr;
}

// The chip a descriptor was opened on: /dev/NAME of a configured chip.
chip *chip_of(int fd, char *path, size_t size)
{
	char link[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, size - 1);
	path[n > 0 ? n : 0] = '\0';
	if (strncmp(path, "/dev/", 5) != 0)
		return nullptr;
	return chip_named(path + 5);
}

int observe(const char *real_name, int fd, unsigned long req, void *arg)
{
	const int64_t t = now_ns();
	if (!configured)
		configure();
	if (request *q = request_of(fd))
		return request_ioctl(t, *q, req, arg);
	if (_IOC_TYPE(req) == 0xB4) {
		char path[256];
		if (chip *k = chip_of(fd, path, sizeof path))
			return chip_ioctl(t, *k, req, arg);
		auto real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, real_name));
		int result = real(fd, req, arg);
		int err = errno;
		record r{};
		add(&r, "ioctl pid=%d t=%lld path=%s request=0x%lx", getpid(),
		    static_cast<long long>(t), path[0] ? path : "-", req);
		return finish(&r, result, err);
	}
	auto real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, real_name));
	return real(fd, req, arg);
}

} // namespace

// <sys/ioctl.h> is not included: with 64-bit time on a 32-bit machine it
// renames ioctl to __ioctl_time64, and a program built so calls that name.
// Both are defined here, each passing on to its own next definition.
extern "C" int observer_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
extern "C" int observer_ioctl_time64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");

extern "C" int observer_ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return observe("ioctl", fd, request, arg);
}

extern "C" int observer_ioctl_time64(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return observe("__ioctl_time64", fd, request, arg);
}

// Closing a request releases its line; the kernel leaves the direction as it was.
extern "C" int close(int fd)
{
	const int64_t t = now_ns();
	if (request *q = request_of(fd)) {
		record r{};
		chip &k = chips[q->chip];
		add(&r, "release pid=%d t=%lld chip=%s offset=%u fd=%d", getpid(),
		    static_cast<long long>(t), k.name, q->offset, fd);
		write_record(&r);
		k.line[q->offset].requested = false;
		q->fd = -1;
	}
	return real_close()(fd);
}
