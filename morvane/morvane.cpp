// morvane: writes one 8-bit register of one of the board's two SPI
// peripherals, "is" or "fpga". Both sit on /dev/spidev0.0; GPIO line 68,
// which the system has exported and set to output, selects which of them
// the transfer reaches.
//
//   usage: morvane <is|fpga> addr data
//
// addr and data are 0 to 255, written as "%i" reads them without a sign:
// decimal, 0x hexadecimal or 0 octal. The frame is 0x80 | (addr & 0x7F),
// data. Status 0 after a transfer, 1 for a usage error, a bad number, a file
// that does not open, a selection that is not written or a failed transfer.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

// The record's layout is fixed by the kernel for 32- and 64-bit callers
// alike, so the board and the test host build the same request.
static_assert(sizeof(spi_ioc_transfer) == 32);
static_assert(SPI_IOC_MESSAGE(1) == 0x40206B00);

namespace {

const char device[] = "/dev/spidev0.0";
const char busdevice[] = "/sys/class/gpio/gpio68/value";

struct target {
	const char *arg;
	const char *select; // written to busdevice
	const char *name;   // printed
};

const target targets[] = {
	{"is", "0\n", "IS"},
	{"fpga", "1\n", "FPGA"},
};

const target *find_target(const char *arg)
{
	for (const target &t : targets)
		if (strcmp(arg, t.arg) == 0)
			return &t;
	return nullptr;
}

int digit_value(char c, unsigned base)
{
	unsigned v;
	if (c >= '0' && c <= '9')
		v = static_cast<unsigned>(c - '0');
	else if (c >= 'a' && c <= 'f')
		v = static_cast<unsigned>(c - 'a' + 10);
	else if (c >= 'A' && c <= 'F')
		v = static_cast<unsigned>(c - 'A' + 10);
	else
		return -1;
	return v < base ? static_cast<int>(v) : -1;
}

// Reads a register address or data byte. A sign, a space, trailing text or a
// value above 255 is refused rather than truncated, so that no other register
// than the one named is ever written.
bool parse_byte(const char *text, uint8_t *out)
{
	const char *p = text;
	unsigned base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		base = 8;
	}
	if (digit_value(*p, base) < 0)
		return false;
	unsigned value = 0;
	int d;
	for (; (d = digit_value(*p, base)) >= 0; p++) {
		value = value * base + static_cast<unsigned>(d);
		if (value > 0xFF)
			return false;
	}
	if (*p != '\0')
		return false;
	*out = static_cast<uint8_t>(value);
	return true;
}

bool get_byte(const char *what, const char *text, uint8_t *out)
{
	if (parse_byte(text, out))
		return true;
	fprintf(stderr, "invalid %s \"%s\": expected a number from 0 to 255\n", what, text);
	return false;
}

} // namespace

int main(int argc, char **argv)
{
	const target *t = argc == 4 ? find_target(argv[1]) : nullptr;
	if (!t) {
		fprintf(stderr, "usage: %s <is|fpga> addr data\n", argc > 0 ? argv[0] : "morvane");
		return 1;
	}
	uint8_t addr, data;
	if (!get_byte("addr", argv[2], &addr) || !get_byte("data", argv[3], &data))
		return 1;

	int fd = open(device, O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "couldn't open %s\n", device);
		return 1;
	}
	// Kept open until the process ends: the selection is never restored.
	FILE *bus = fopen(busdevice, "w");
	if (!bus) {
		fprintf(stderr, "couldn't open %s\n", busdevice);
		return 1;
	}
	// Flushed now, so that the line has switched before the first clock edge.
	// A selection that did not get through (a line that is still an input
	// refuses it with EPERM) would send the frame to whichever peripheral
	// the line happens to select.
	if (fputs(t->select, bus) == EOF || fflush(bus) == EOF) {
		fprintf(stderr, "couldn't write %s\n", busdevice);
		return 1;
	}

	printf("writing %s reg 0x%02x with 0x%02x\n", t->name, addr, data);

	// Bit 7 marks a write; the address has only the low 7 bits.
	uint8_t tx[2] = {static_cast<uint8_t>(0x80 | (addr & 0x7F)), data};
	uint8_t rx[2] = {0, 0}; // clocked in at the same time and ignored
	spi_ioc_transfer tr;
	memset(&tr, 0, sizeof tr);
	tr.tx_buf = reinterpret_cast<uintptr_t>(tx);
	tr.rx_buf = reinterpret_cast<uintptr_t>(rx);
	tr.len = sizeof tx;
	tr.speed_hz = 1000000;
	tr.delay_usecs = 0;
	tr.bits_per_word = 8;
	tr.cs_change = 0;
	// Mode and bit order are the device's current settings.
	if (ioctl(fd, SPI_IOC_MESSAGE(1), &tr) < 1) {
		perror("Error during SPI transaction");
		return 1;
	}
	return 0;
}
