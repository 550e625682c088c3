// Timestamps every write into the FIFOs of a simulated sysfs GPIO tree.
//
//   gpio_probe [-w] ROOT REL...
//
// Creates each ROOT/REL as a FIFO (with its directories) if it is missing
// and holds it open for reading and writing, so that a program's open never
// blocks and its reader never sees an end of file. One thread per FIFO
// sits in a blocking read and stamps CLOCK_MONOTONIC the moment the bytes
// arrive. The probe runs at a real-time priority when it may: it sleeps
// nearly all the time, and when a write wakes it, it runs at once instead
// of queueing behind whatever else the shared machine is busy with.
//
// A line "t" on standard input sends one matching trigger datagram to
// 224.1.1.1 port 600, stamped just before the sendto(), so that a latency
// is the difference of two stamps taken by one program on one clock.
// On standard output, one line per event:
//
//   R <pid>                ready: every FIFO is held open
//   <ns> <rel> <hex>       the bytes of one write
//   <ns> sendto            a trigger is about to be sent
//
// The direction and value writes end with a zero byte, so a read that
// holds two of them is split after each zero.
//
// With -w a second witness stamps the same writes: an inotify thread,
// pinned by the driver to another CPU, reports each write's IN_MODIFY as
//
//   <ns> ~<rel>
//
// Every stamp can only come late, never early, and the machine now and
// then holds one thread back for half a millisecond; so the driver takes
// the earlier of the two stamps of each write. (IN_OPEN is watched only so
// that inotify never merges the modifications of two writes in a row.)
// The multi-camera test leaves it out: there the extra wake-up of every
// camera would delay the cameras that have not fired yet.
// It runs until standard input reaches end of file.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_files = 64;

struct fifo {
	const char *rel;
	int fd;
	int watch;
	char witness[128]; // "~" and rel
};

fifo fifos[max_files];
pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// One line per write, in one write(2), so that lines never interleave.
void emit(int64_t when, const char *rel, const uint8_t *data, size_t n)
{
	char line[256 + 2 * 4096];
	int len = snprintf(line, 256, "%lld %s%s", static_cast<long long>(when), rel, data ? " " : "");
	for (size_t i = 0; i < n; i++)
		len += snprintf(line + len, 3, "%02x", data[i]);
	line[len++] = '\n';
	pthread_mutex_lock(&out_lock);
	if (write(1, line, static_cast<size_t>(len)) < 0) {
		// the driver has gone; the end of standard input follows
	}
	pthread_mutex_unlock(&out_lock);
}

void *read_fifo(void *arg)
{
	const fifo *f = static_cast<const fifo *>(arg);
	uint8_t buffer[4096];
	for (;;) {
		ssize_t n = read(f->fd, buffer, sizeof buffer);
		int64_t when = now_ns();
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return nullptr;
		size_t start = 0;
		for (size_t i = 0; i < static_cast<size_t>(n); i++) {
			if (buffer[i] == 0) {
				emit(when, f->rel, buffer + start, i + 1 - start);
				start = i + 1;
			}
		}
		if (start < static_cast<size_t>(n))
			emit(when, f->rel, buffer + start, static_cast<size_t>(n) - start);
	}
}

void *witness(void *arg)
{
	int in = *static_cast<int *>(arg);
	alignas(inotify_event) char buffer[4096];
	for (;;) {
		ssize_t n = read(in, buffer, sizeof buffer);
		int64_t when = now_ns();
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return nullptr;
		for (ssize_t off = 0; off < n;) {
			const inotify_event *ev = reinterpret_cast<const inotify_event *>(buffer + off);
			off += static_cast<ssize_t>(sizeof *ev + ev->len);
			if (!(ev->mask & IN_MODIFY))
				continue;
			for (const fifo &f : fifos)
				if (f.rel && f.watch == ev->wd)
					emit(when, f.witness, nullptr, 0);
		}
	}
}

// Reads commands until standard input ends.
void obey_commands()
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in group;
	memset(&group, 0, sizeof group);
	group.sin_family = AF_INET;
	group.sin_port = htons(600);
	inet_aton("224.1.1.1", &group.sin_addr);
	const uint8_t trigger[8] = {0x44, 0xDB, 0x78, 0x52, 0, 0, 0, 0};
	char c;
	while (read(0, &c, 1) > 0) {
		if (c != 't' || sock < 0)
			continue;
		int64_t when = now_ns();
		sendto(sock, trigger, sizeof trigger, 0, reinterpret_cast<sockaddr *>(&group),
		       sizeof group);
		emit(when, "sendto", nullptr, 0);
	}
}

bool make_dirs(char *path)
{
	for (char *p = strchr(path + 1, '/'); p; p = strchr(p + 1, '/')) {
		*p = '\0';
		bool ok = mkdir(path, 0755) == 0 || errno == EEXIST;
		*p = '/';
		if (!ok)
			return false;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	bool with_witness = argc > 1 && strcmp(argv[1], "-w") == 0;
	if (with_witness) {
		argv++;
		argc--;
	}
	if (argc < 3 || argc - 2 > max_files) {
		fprintf(stderr, "usage: gpio_probe [-w] ROOT REL...\n");
		return 2;
	}
	// Best effort: without the privilege the stamps are only later.
	sched_param rt{};
	rt.sched_priority = 10;
	if (sched_setscheduler(0, SCHED_FIFO, &rt) != 0)
		perror("gpio_probe: no real-time priority");
	mlockall(MCL_CURRENT | MCL_FUTURE);

	static int in = inotify_init1(IN_CLOEXEC);
	if (in < 0) {
		perror("inotify_init1");
		return 1;
	}
	int count = 0;
	for (int i = 2; i < argc; i++) {
		char path[PATH_MAX];
		snprintf(path, sizeof path, "%s/%s", argv[1], argv[i]);
		if (!make_dirs(path) || (mkfifo(path, 0600) != 0 && errno != EEXIST)) {
			perror(path);
			return 1;
		}
		struct stat st;
		int fd = open(path, O_RDWR | O_CLOEXEC);
		if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
			fprintf(stderr, "%s: not a FIFO\n", path);
			return 1;
		}
		fifos[count].rel = argv[i];
		fifos[count].fd = fd;
		fifos[count].watch = inotify_add_watch(in, path, IN_MODIFY | IN_OPEN);
		snprintf(fifos[count].witness, sizeof fifos[count].witness, "~%s", argv[i]);
		count++;
	}
	// Small stacks: every page is locked, and a fleet of cameras runs one probe each.
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 128 * 1024);
	for (int i = 0; i < count; i++) {
		pthread_t thread;
		if (pthread_create(&thread, &attr, read_fifo, &fifos[i]) != 0) {
			fprintf(stderr, "pthread_create failed\n");
			return 1;
		}
	}
	if (with_witness) {
		pthread_t watcher;
		if (pthread_create(&watcher, &attr, witness, &in) != 0) {
			fprintf(stderr, "pthread_create failed\n");
			return 1;
		}
		pthread_setname_np(watcher, "witness");
	}
	char ready[32];
	int len = snprintf(ready, sizeof ready, "R %d\n", static_cast<int>(getpid()));
	pthread_mutex_lock(&out_lock);
	if (write(1, ready, static_cast<size_t>(len)) != len)
		return 1;
	pthread_mutex_unlock(&out_lock);

	obey_commands();
	return 0;
}
