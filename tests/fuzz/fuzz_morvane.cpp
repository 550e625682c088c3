// morvane's argument checking and frame building, the program's own main
// compiled into this target with its system calls replaced by fakes that
// record them, against a reference of the tool's contract: for any command
// line and any failing call, the exit status, the exact standard output and
// error, which files were opened, and the transfer handed to the kernel.
//
// Input: byte 0 picks the number of arguments (bits 0-2) and the call that
// fails (bits 3-5: none, the device, the bus-select file, the transfer, the
// selection's write, its flush; 6 and 7 wrap to the first two); the rest is
// the arguments, separated by zero bytes.
#include "capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

namespace harness {

enum fault { none, device_fails, bus_fails, transfer_fails, select_fails, flush_fails, faults };

struct trace {
	fault failing;
	char out[512];
	char err[1024];
	char events[256];
	uint8_t tx[2];
	bool transfer_seen;
};

trace run;
int bus_stream; // its address stands for the bus-select FILE

void append(char *buffer, size_t size, const char *format, va_list ap)
	__attribute__((format(printf, 3, 0)));

void append(char *buffer, size_t size, const char *format, va_list ap)
{
	size_t used = strlen(buffer);
	vsnprintf(buffer + used, size - used, format, ap);
}

void event(const char *text)
{
	strncat(run.events, text, sizeof run.events - strlen(run.events) - 1);
}

FILE *bus()
{
	return reinterpret_cast<FILE *>(&bus_stream);
}

int fake_open(const char *path, int flags, ...)
{
	if (strcmp(path, "/dev/spidev0.0") != 0 || flags != O_RDWR)
		fail("open(\"%s\", %d)", path, flags);
	event("open ");
	if (run.failing == device_fails) {
		errno = ENOENT;
		return -1;
	}
	return 3;
}

FILE *fake_fopen(const char *path, const char *mode)
{
	if (strcmp(path, "/sys/class/gpio/gpio68/value") != 0 || strcmp(mode, "w") != 0)
		fail("fopen(\"%s\", \"%s\")", path, mode);
	event("fopen ");
	if (run.failing == bus_fails) {
		errno = EACCES;
		return nullptr;
	}
	return bus();
}

int fake_fputs(const char *text, FILE *stream)
{
	if (stream != bus())
		fail("fputs to another stream");
	event("select=");
	event(text);
	if (run.failing == select_fails) {
		errno = EPERM;
		return EOF;
	}
	return 1;
}

int fake_fflush(FILE *stream)
{
	if (stream != bus())
		fail("fflush of another stream");
	event("flush ");
	if (run.failing == flush_fails) {
		errno = EPERM;
		return EOF;
	}
	return 0;
}

int fake_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int fake_printf(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	append(run.out, sizeof run.out, format, ap);
	va_end(ap);
	event("print ");
	return 1;
}

int fake_fprintf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int fake_fprintf(FILE *stream, const char *format, ...)
{
	if (stream != stderr)
		fail("fprintf to another stream");
	va_list ap;
	va_start(ap, format);
	append(run.err, sizeof run.err, format, ap);
	va_end(ap);
	return 1;
}

void fake_perror(const char *text)
{
	size_t used = strlen(run.err);
	snprintf(run.err + used, sizeof run.err - used, "%s: %s\n", text, strerror(errno));
}

int fake_ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	const auto *tr = va_arg(ap, const spi_ioc_transfer *);
	va_end(ap);
	if (fd != 3 || request != SPI_IOC_MESSAGE(1))
		fail("ioctl(%d, 0x%lX)", fd, request);
	// Every field as the kernel must see it; the two buffers are read here,
	// so ASan checks that they are the program's own and 2 bytes long.
	const auto *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(tr->tx_buf));
	const auto *rx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(tr->rx_buf));
	if (!tx || !rx || tr->len != 2 || tr->speed_hz != 1000000 || tr->delay_usecs != 0 ||
	    tr->bits_per_word != 8 || tr->cs_change != 0 || tr->tx_nbits != 0 ||
	    tr->rx_nbits != 0 || tr->word_delay_usecs != 0 || tr->pad != 0)
		fail("transfer record: len %u speed %u delay %u bits %u cs %u", tr->len,
		     tr->speed_hz, tr->delay_usecs, tr->bits_per_word, tr->cs_change);
	if (rx[0] != 0 || rx[1] != 0)
		fail("receive buffer not zeroed");
	memcpy(run.tx, tx, 2);
	run.transfer_seen = true;
	event("transfer");
	if (run.failing == transfer_fails) {
		errno = EIO;
		return -1;
	}
	return 2;
}

} // namespace harness

// The program itself, with its entry renamed and its calls redirected.
int morvane_main(int argc, char **argv);
#define main    morvane_main
#define open    harness::fake_open
#define fopen   harness::fake_fopen
#define fputs   harness::fake_fputs
#define fflush  harness::fake_fflush
#define printf  harness::fake_printf
#define fprintf harness::fake_fprintf
#define perror  harness::fake_perror
#define ioctl   harness::fake_ioctl
#include "../../morvane/morvane.cpp"
#undef main
#undef open
#undef fopen
#undef fputs
#undef fflush
#undef printf
#undef fprintf
#undef perror
#undef ioctl

namespace harness {

// The reference: 0 to 255 as "%i" reads it, without sign, space or rest.
bool byte_value(const char *text, uint8_t *out)
{
	if (text[0] < '0' || text[0] > '9')
		return false;
	errno = 0;
	char *end = nullptr;
	unsigned long v = strtoul(text, &end, 0);
	if (*end != '\0' || errno == ERANGE || v > 255)
		return false;
	*out = static_cast<uint8_t>(v);
	return true;
}

struct outcome {
	int status;
	char out[512];
	char err[1024];
	char events[256];
	uint8_t tx[2];
};

void reference(int argc, char **argv, fault failing, outcome *want)
{
	memset(want, 0, sizeof *want);
	want->status = 1;
	const char *name = nullptr;
	const char *select = nullptr;
	if (argc == 4 && strcmp(argv[1], "is") == 0) {
		name = "IS";
		select = "0\n";
	} else if (argc == 4 && strcmp(argv[1], "fpga") == 0) {
		name = "FPGA";
		select = "1\n";
	}
	if (!name) {
		snprintf(want->err, sizeof want->err, "usage: %s <is|fpga> addr data\n", argv[0]);
		return;
	}
	uint8_t addr, data;
	if (!byte_value(argv[2], &addr)) {
		snprintf(want->err, sizeof want->err,
			 "invalid addr \"%s\": expected a number from 0 to 255\n", argv[2]);
		return;
	}
	if (!byte_value(argv[3], &data)) {
		snprintf(want->err, sizeof want->err,
			 "invalid data \"%s\": expected a number from 0 to 255\n", argv[3]);
		return;
	}
	if (failing == device_fails) {
		snprintf(want->events, sizeof want->events, "open ");
		snprintf(want->err, sizeof want->err, "couldn't open /dev/spidev0.0\n");
		return;
	}
	if (failing == bus_fails) {
		snprintf(want->events, sizeof want->events, "open fopen ");
		snprintf(want->err, sizeof want->err,
			 "couldn't open /sys/class/gpio/gpio68/value\n");
		return;
	}
	if (failing == select_fails || failing == flush_fails) {
		// No frame without the selection: it would reach the other peripheral.
		snprintf(want->events, sizeof want->events, "open fopen select=%s%s", select,
			 failing == flush_fails ? "flush " : "");
		snprintf(want->err, sizeof want->err,
			 "couldn't write /sys/class/gpio/gpio68/value\n");
		return;
	}
	snprintf(want->events, sizeof want->events, "open fopen select=%sflush print transfer",
		 select);
	snprintf(want->out, sizeof want->out, "writing %s reg 0x%02x with 0x%02x\n", name, addr,
		 data);
	want->tx[0] = static_cast<uint8_t>(0x80 | (addr & 0x7F));
	want->tx[1] = data;
	if (failing == transfer_fails) {
		snprintf(want->err, sizeof want->err,
			 "Error during SPI transaction: Input/output error\n");
		return;
	}
	want->status = 0;
}

} // namespace harness

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	using namespace harness;
	if (size == 0 || size > 1024)
		return -1;
	static char words[1100];
	memcpy(words, input + 1, size - 1);
	words[size - 1] = '\0';
	char *argv[6] = {const_cast<char *>("morvane")};
	int argc = 1 + (input[0] & 7) % 5;
	const char *p = words;
	for (int i = 1; i < argc; i++) {
		argv[i] = const_cast<char *>(p);
		if (p < words + size - 1)
			p += strlen(p) + 1;
	}
	argv[argc] = nullptr;
	const fault failing = static_cast<fault>(((input[0] >> 3) & 7) % faults);

	memset(&run, 0, sizeof run);
	run.failing = failing;
	int status = morvane_main(argc, argv);

	outcome want;
	reference(argc, argv, failing, &want);
	if (status != want.status)
		fail("status %d, expected %d", status, want.status);
	if (strcmp(run.out, want.out) != 0)
		fail("stdout \"%s\", expected \"%s\"", run.out, want.out);
	if (strcmp(run.err, want.err) != 0)
		fail("stderr \"%s\", expected \"%s\"", run.err, want.err);
	if (strcmp(run.events, want.events) != 0)
		fail("calls \"%s\", expected \"%s\"", run.events, want.events);
	if (run.transfer_seen && memcmp(run.tx, want.tx, 2) != 0)
		fail("frame %02X %02X, expected %02X %02X", run.tx[0], run.tx[1], want.tx[0],
		     want.tx[1]);
	return 0;
}
