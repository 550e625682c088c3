// A write observer preloaded (LD_PRELOAD) into kelvaro: stamps each write()
// to a file below /sys/class/gpio with CLOCK_REALTIME as the call begins and
// as it returns, so that a test can set the daemon's own times (a report's
// edge) against its writes without the recorder's wake-up in between.
//
//   WRITE_STAMPS  the file each stamped write is appended to, one line each:
//                   PATH HEX-BYTES BEGIN_NS END_NS RESULT
//
// Its own lines go out through the system call, never through write().
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

long long realtime_ns()
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

using write_fn = ssize_t (*)(int, const void *, size_t);

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
	static write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
	const long long begin = realtime_ns();
	const ssize_t result = real(fd, data, size);
	const long long end = realtime_ns();
	const char *log = getenv("WRITE_STAMPS");
	char link[64], path[256];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = log ? readlink(link, path, sizeof path - 1) : -1;
	if (n <= 0)
		return result;
	path[n] = '\0';
	if (strncmp(path, "/sys/class/gpio/", 16) != 0)
		return result;
	char line[512];
	int len = snprintf(line, sizeof line, "%s ", path);
	const auto *bytes = static_cast<const unsigned char *>(data);
	for (size_t i = 0; i < size && i < 16 && len < 400; i++)
		len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02x",
				bytes[i]);
	len += snprintf(line + len, sizeof line - static_cast<size_t>(len), " %lld %lld %zd\n",
			begin, end, result);
	const int out = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log,
						 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
	if (out >= 0) {
		syscall(SYS_write, out, line, static_cast<size_t>(len));
		syscall(SYS_close, out);
	}
	return result;
}
