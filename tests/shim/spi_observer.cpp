// An observer preloaded (LD_PRELOAD) into a program under test. It records
// every ioctl the program makes and answers the SPI message request in place
// of the kernel, so that the transfer is seen where no spidev exists: on the
// simulated board, and under qemu-user, which does not pass the request
// through. Plain libc and libdl, so that it builds for the board as well.
//
//   SPI_OBSERVER_LOG    file each record is appended to; nothing is recorded without it
//   SPI_OBSERVER_WATCH  file whose content is recorded with each ioctl (the
//                       bus-select value, to show it was written before)
//   SPI_OBSERVER_ERRNO  make every transfer fail with this errno
//
// Before main, the stack below it is filled with 0xA5, so a field or buffer
// that the program leaves unset shows the pattern instead of a lucky zero.
// Each record says whether the transfer record and its buffers lie in the
// filled region; where they do not, a zero proves nothing.
//
// Records, one line each, key=value separated by spaces:
//   ioctl request=0x... path=... accmode=N count=N rec_in_fill=0|1 watch=HEX|-
//   xfer raw=HEX tx_buf=0x... rx_buf=0x... len=N ... tx=HEX rx=HEX tx_in_fill=0|1 rx_in_fill=0|1
// "count" and the xfer lines only for the SPI message request; rx is the
// receive buffer as the program handed it over.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using main_fn = int (*)(int, char **, char **);
using start_fn = int (*)(main_fn, int, char **, void *, void *, void *, void *);
using ioctl_fn = int (*)(int, unsigned long, void *);

constexpr size_t fill_size = 256 * 1024;
constexpr uint8_t pattern = 0xA5;
constexpr size_t max_transfers = 4;
constexpr size_t max_dump = 64;

main_fn real_main;
uintptr_t fill_low, fill_high;

// Its frame is released again before main is called, and main's frames grow
// into it.
__attribute__((noinline)) void fill_stack()
{
	volatile uint8_t area[fill_size];
	for (size_t i = 0; i < fill_size; i++)
		area[i] = pattern;
	fill_low = reinterpret_cast<uintptr_t>(&area[0]);
	fill_high = reinterpret_cast<uintptr_t>(&area[fill_size - 1]) + 1;
}

int observed_main(int argc, char **argv, char **envp)
{
	fill_stack();
	// Steps over the few words of fill_stack's frame above its array (return
	// address, saved registers), so that main's frame starts inside the
	// pattern.
	volatile uint8_t *step = static_cast<volatile uint8_t *>(__builtin_alloca(512));
	step[0] = 0;
	return real_main(argc, argv, envp);
}

bool in_fill(uint64_t address, size_t size)
{
	return fill_low != 0 && address >= fill_low && address + size <= fill_high;
}

struct line {
	char text[4096];
	size_t used;
};

__attribute__((format(printf, 2, 3))) void add(line *l, const char *format, ...)
{
	if (l->used >= sizeof l->text)
		return;
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(l->text + l->used, sizeof l->text - l->used, format, ap);
	va_end(ap);
	if (n > 0)
		l->used += static_cast<size_t>(n);
}

void add_hex(line *l, const uint8_t *bytes, size_t size)
{
	for (size_t i = 0; i < size; i++)
		add(l, "%02x", bytes[i]);
}

// Copies program memory through a pipe, so that a wild pointer gives EFAULT
// from the kernel (as spidev would) instead of killing the process. Raw
// system calls: a sanitizer's write interceptor would itself check the range.
bool copy_in(uint64_t address, size_t size, uint8_t *out)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return false;
	const void *from = reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
	bool ok = syscall(SYS_write, p[1], from, size) == static_cast<long>(size) &&
		  syscall(SYS_read, p[0], out, size) == static_cast<long>(size);
	close(p[0]);
	close(p[1]);
	return ok;
}

void add_buffer(line *l, const char *name, uint64_t address, uint32_t len)
{
	uint8_t bytes[max_dump];
	if (address == 0 || len > max_dump || !copy_in(address, len, bytes)) {
		add(l, " %s=-", name);
		return;
	}
	add(l, " %s=", name);
	add_hex(l, bytes, len);
}

void add_header(line *l, int fd, unsigned long request)
{
	char path[256];
	char link[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, sizeof path - 1);
	path[n > 0 ? n : 0] = '\0';
	add(l, "ioctl request=0x%lx path=%s accmode=%d", request, n > 0 ? path : "-",
	    fcntl(fd, F_GETFL) & O_ACCMODE);
}

void add_watch(line *l)
{
	const char *watch = getenv("SPI_OBSERVER_WATCH");
	int fd = watch ? open(watch, O_RDONLY | O_CLOEXEC) : -1;
	if (fd < 0) {
		add(l, " watch=-");
		return;
	}
	uint8_t bytes[max_dump];
	ssize_t n = read(fd, bytes, sizeof bytes);
	close(fd);
	add(l, " watch=");
	add_hex(l, bytes, n > 0 ? static_cast<size_t>(n) : 0);
}

void write_record(const line *l)
{
	const char *log = getenv("SPI_OBSERVER_LOG");
	if (!log)
		return;
	int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	ssize_t ignored = write(fd, l->text, l->used);
	(void)ignored;
	close(fd);
}

bool is_spi_message(unsigned long request)
{
	return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
	       _IOC_DIR(request) == _IOC_WRITE;
}

int answer_transfer(int fd, unsigned long request, const void *arg)
{
	static line l;
	l.used = 0;
	size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
	add_header(&l, fd, request);
	add(&l, " count=%zu rec_in_fill=%d", count,
	    in_fill(reinterpret_cast<uintptr_t>(arg), count * sizeof(spi_ioc_transfer)));
	add_watch(&l);
	add(&l, "\n");

	int total = 0;
	for (size_t i = 0; i < count && i < max_transfers; i++) {
		spi_ioc_transfer t;
		if (!copy_in(reinterpret_cast<uintptr_t>(arg) + i * sizeof t, sizeof t,
			     reinterpret_cast<uint8_t *>(&t))) {
			add(&l, "xfer unreadable\n");
			write_record(&l);
			errno = EFAULT;
			return -1;
		}
		add(&l, "xfer raw=");
		add_hex(&l, reinterpret_cast<const uint8_t *>(&t), sizeof t);
		add(&l,
		    " tx_buf=0x%llx rx_buf=0x%llx len=%u speed_hz=%u delay_usecs=%u"
		    " bits_per_word=%u cs_change=%u tx_nbits=%u rx_nbits=%u"
		    " word_delay_usecs=%u pad=%u",
		    static_cast<unsigned long long>(t.tx_buf),
		    static_cast<unsigned long long>(t.rx_buf), t.len, t.speed_hz, t.delay_usecs,
		    t.bits_per_word, t.cs_change, t.tx_nbits, t.rx_nbits, t.word_delay_usecs,
		    t.pad);
		add_buffer(&l, "tx", t.tx_buf, t.len);
		add_buffer(&l, "rx", t.rx_buf, t.len);
		add(&l, " tx_in_fill=%d rx_in_fill=%d\n", in_fill(t.tx_buf, t.len),
		    in_fill(t.rx_buf, t.len));
		total += static_cast<int>(t.len);
	}
	write_record(&l);

	const char *fail = getenv("SPI_OBSERVER_ERRNO");
	if (fail && *fail) {
		errno = atoi(fail);
		return -1;
	}
	// What spidev returns: the bytes transferred.
	return total;
}

} // namespace

// glibc declares no prototype of its own for this one.
extern "C" int __libc_start_main(main_fn main, int argc, char **argv, void *init, void *fini,
				 void *rtld_fini, void *stack_end);

// The program's entry calls this with its main; main is run from a frame
// below the filled stack.
extern "C" int __libc_start_main(main_fn main, int argc, char **argv, void *init, void *fini,
				 void *rtld_fini, void *stack_end)
{
	auto real = reinterpret_cast<start_fn>(dlsym(RTLD_NEXT, "__libc_start_main"));
	real_main = main;
	return real(observed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (is_spi_message(request))
		return answer_transfer(fd, request, arg);

	static line l;
	l.used = 0;
	add_header(&l, fd, request);
	add(&l, "\n");
	write_record(&l);
	auto real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
	return real(fd, request, arg);
}
