/*
 * Small helpers for the guest side of the real-kernel lane, built static for
 * armel by the host runner (busybox has no UDP sender and a shell loop is
 * too slow to sample a line during a 100 ms pulse under emulation).
 *
 *   lane-tool send GROUP PORT HEXBYTES      one datagram to the group
 *   lane-tool report GROUP PORT HEXBYTES MS the same, then waits up to MS for
 *                                           one answer to its socket, and
 *                                           prints it (see cmd_report)
 *   lane-tool status GROUP PORT ID COOKIE MS [PID]
 *                                           one status query to the group,
 *                                           then waits up to MS for the
 *                                           answer and prints it (see
 *                                           cmd_status); PID is held stopped
 *                                           while the query goes out
 *   lane-tool joined GROUP MS               0 once some socket joined GROUP
 *   lane-tool state GPIO                    the line as debugfs shows it
 *   lane-tool holder GPIO                   its consumer as debugfs shows it
 *   lane-tool info CHIP OFFSET              the line as the character device
 *                                           reports it to anyone
 *   lane-tool watch GPIO MS [PID [SIGNAL]]  every change of the line until it
 *                                           is back to "in" (or no longer
 *                                           requested) after an "out", or MS
 *                                           passed; SIGNAL (default SIGINT)
 *                                           to PID at the first "out"
 *
 * A state is "none" (not requested), or the direction and level from
 * /sys/kernel/debug/gpio, such as "in hi" or "out lo". A holder is "none"
 * or the consumer's name. An info is the direction the kernel keeps for
 * the line, "in" or "out", then its consumer, or "free" when no one holds
 * it; a free line's direction is what its last holder left.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long now_us(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

/* The debugfs line of a requested GPIO:
 *  gpio-64  (gpio-mockup-A-0     |sysfs               ) out lo
 * An unrequested one shows only its name, if it has one, and no "|". */
static int line_state(int gpio, char *state, size_t size, char *holder, size_t holder_size)
{
	static char buf[16384];
	char tag[32];
	int fd = open("/sys/kernel/debug/gpio", O_RDONLY);
	if (fd < 0)
		return -1;
	size_t len = 0;
	ssize_t n;
	while (len < sizeof buf - 1 && (n = read(fd, buf + len, sizeof buf - 1 - len)) > 0)
		len += (size_t)n;
	close(fd);
	buf[len] = '\0';

	snprintf(state, size, "none");
	if (holder)
		snprintf(holder, holder_size, "none");
	snprintf(tag, sizeof tag, " gpio-%d ", gpio);
	for (char *line = buf; line && *line;
	     line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
		if (strncmp(line, tag, strlen(tag)) != 0)
			continue;
		char one[256];
		size_t end = strcspn(line, "\n");
		snprintf(one, sizeof one, "%.*s", (int)end, line);
		char *bar = strchr(one, '|');
		char *rest = bar ? strchr(bar, ')') : NULL;
		char dir[8], level[8];
		if (rest && sscanf(rest + 1, "%7s %7s", dir, level) == 2)
			snprintf(state, size, "%s %s", dir, level);
		if (rest && holder) {
			/* the consumer, padded with spaces to 20 characters */
			char *last = rest;
			while (last > bar + 1 && last[-1] == ' ')
				last--;
			snprintf(holder, holder_size, "%.*s", (int)(last - bar - 1), bar + 1);
		}
		break;
	}
	return 0;
}

static int cmd_info(const char *chip, int offset)
{
	int fd = open(chip, O_RDONLY);
	if (fd < 0) {
		perror(chip);
		return 1;
	}
	struct gpio_v2_line_info info;
	memset(&info, 0, sizeof info);
	info.offset = (unsigned)offset;
	if (ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
		perror("GPIO_V2_GET_LINEINFO_IOCTL");
		return 1;
	}
	close(fd);
	printf("%s %.*s\n", info.flags & GPIO_V2_LINE_FLAG_OUTPUT ? "out" : "in",
	       (int)sizeof info.consumer,
	       info.flags & GPIO_V2_LINE_FLAG_USED ? info.consumer : "free");
	return 0;
}

static int hexbytes(const char *hex, unsigned char *out, size_t max)
{
	size_t n = 0;
	while (hex[0] && hex[1] && n < max) {
		unsigned int byte;
		if (sscanf(hex, "%2x", &byte) != 1)
			return -1;
		out[n++] = (unsigned char)byte;
		hex += 2;
	}
	return (int)n;
}

static long long clock_ns(clockid_t clock)
{
	struct timespec t;
	clock_gettime(clock, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Sends LEN bytes to the group; the socket they went from, or -1. */
static int send_bytes(const char *group, const char *port, const unsigned char *payload, int len)
{
	struct sockaddr_in to = {0};
	to.sin_family = AF_INET;
	to.sin_port = htons((unsigned short)atoi(port));
	if (len < 0 || inet_pton(AF_INET, group, &to.sin_addr) != 1)
		return -1;
	/* From 127.0.0.1: unbound, the kernel would pick no source address for
	 * a multicast route on lo (127.0.0.1 is host scope) and send from 0.0.0.0. */
	struct sockaddr_in from = {0};
	from.sin_family = AF_INET;
	from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0 || bind(fd, (struct sockaddr *)&from, sizeof from) != 0 ||
	    sendto(fd, payload, (size_t)len, 0, (struct sockaddr *)&to, sizeof to) != len) {
		perror("send");
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

/* Sends one datagram, given in hex, to the group; as send_bytes. */
static int send_datagram(const char *group, const char *port, const char *hex)
{
	unsigned char payload[64];
	return send_bytes(group, port, payload, hexbytes(hex, payload, sizeof payload));
}

/* Waits up to MS for one answer to FD and prints, one "KEY VALUE" a line:
 * received, CLOCK_REALTIME in ns just after the answer; tai, CLOCK_TAI minus
 * CLOCK_REALTIME in ns (the trace clock's offset); from, the answer's source
 * address and port; answer, its bytes in hex. */
static int print_answer(int fd, int ms)
{
	struct pollfd ready = {fd, POLLIN, 0};
	unsigned char answer[256];
	struct sockaddr_in from = {0};
	socklen_t from_size = sizeof from;
	ssize_t n = poll(&ready, 1, ms) == 1 ? recvfrom(fd, answer, sizeof answer, 0,
							(struct sockaddr *)&from, &from_size)
					     : -1;
	long long received = clock_ns(CLOCK_REALTIME);
	long long tai = clock_ns(CLOCK_TAI) - clock_ns(CLOCK_REALTIME);
	printf("received %lld\ntai %lld\n", received, tai);
	if (n < 0) {
		fprintf(stderr, "no answer within %d ms\n", ms);
		return 1;
	}
	char address[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
	printf("from %s:%u\nanswer ", address, ntohs(from.sin_port));
	for (ssize_t i = 0; i < n; i++)
		printf("%02x", answer[i]);
	printf("\n");
	return 0;
}

static void put_be(unsigned char *at, unsigned long long value, int size)
{
	for (int i = size - 1; i >= 0; i--, value >>= 8)
		at[i] = (unsigned char)value;
}

/* The process's state letter from /proc/PID/stat, or 0. */
static char proc_state(int pid)
{
	char path[32], buf[512];
	snprintf(path, sizeof path, "/proc/%d/stat", pid);
	FILE *f = fopen(path, "r");
	size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
	if (f)
		fclose(f);
	buf[n] = '\0';
	char *end = strrchr(buf, ')'); /* the name may hold anything */
	return end && end[1] == ' ' ? end[2] : 0;
}

/* Prints, one "KEY VALUE" a line: t1, the query's own CLOCK_REALTIME in ns,
 * read right before the send; queued, CLOCK_REALTIME right after the send
 * returned; received, right after the answer; from and answer as
 * cmd_report's. With PID, that process is stopped before the send and
 * continued after queued was read, so whatever it reads of the clock
 * itself after the receive lies after queued. */
static int cmd_status(const char *group, const char *port, const char *id, const char *cookie,
		      int ms, int pid)
{
	unsigned char query[128] = {0};
	put_be(query, 0x4B565351, 4); /* "KVSQ" */
	query[4] = 1;
	if (strlen(id) != 16 || hexbytes(id, query + 8, 8) != 8 || strlen(cookie) != 8 ||
	    hexbytes(cookie, query + 24, 4) != 4)
		return 2;
	if (pid > 0) {
		if (kill(pid, SIGSTOP) != 0) {
			perror("SIGSTOP");
			return 1;
		}
		long end = now_us() + ms * 1000L;
		while (proc_state(pid) != 'T' && now_us() < end)
			usleep(1000);
		if (proc_state(pid) != 'T') {
			fprintf(stderr, "%d did not stop\n", pid);
			kill(pid, SIGCONT);
			return 1;
		}
	}
	long long t1 = clock_ns(CLOCK_REALTIME);
	put_be(query + 16, (unsigned long long)t1, 8);
	int fd = send_bytes(group, port, query, sizeof query);
	long long queued = clock_ns(CLOCK_REALTIME);
	if (pid > 0)
		kill(pid, SIGCONT);
	if (fd < 0)
		return 1;
	printf("t1 %lld\nqueued %lld\n", t1, queued);
	int rc = print_answer(fd, ms);
	close(fd);
	return rc;
}

static int cmd_send(const char *group, const char *port, const char *hex)
{
	int fd = send_datagram(group, port, hex);
	if (fd < 0)
		return 1;
	close(fd);
	return 0;
}

/* Prints, one "KEY VALUE" a line: sent, CLOCK_REALTIME in ns just before
 * the send; then as print_answer. */
static int cmd_report(const char *group, const char *port, const char *hex, int ms)
{
	long long sent = clock_ns(CLOCK_REALTIME);
	int fd = send_datagram(group, port, hex);
	if (fd < 0)
		return 1;
	printf("sent %lld\n", sent);
	int rc = print_answer(fd, ms);
	close(fd);
	return rc;
}

static int cmd_joined(const char *group, int ms)
{
	struct in_addr addr;
	char want[16];
	if (inet_pton(AF_INET, group, &addr) != 1)
		return 2;
	/* /proc/net/igmp prints the group as the raw 32-bit word in hex. */
	snprintf(want, sizeof want, "%08X", (unsigned int)addr.s_addr);
	long end = now_us() + ms * 1000L;
	do {
		char buf[4096];
		FILE *f = fopen("/proc/net/igmp", "r");
		size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
		if (f)
			fclose(f);
		buf[n] = '\0';
		if (strstr(buf, want))
			return 0;
		usleep(10000);
	} while (now_us() < end);
	return 1;
}

static int cmd_watch(int gpio, int ms, int pid, int sig)
{
	char last[32] = "", state[32];
	int seen_out = 0;
	long start = now_us(), end = start + ms * 1000L;
	while (now_us() < end) {
		if (line_state(gpio, state, sizeof state, NULL, 0) != 0)
			return 1;
		if (strcmp(state, last) != 0) {
			printf("%ld %s\n", (now_us() - start) / 1000, state);
			fflush(stdout);
			snprintf(last, sizeof last, "%s", state);
			if (strncmp(state, "out", 3) == 0 && !seen_out) {
				seen_out = 1;
				if (pid > 0)
					kill(pid, sig);
			}
			if (seen_out && strncmp(state, "out", 3) != 0)
				return 0;
		}
	}
	printf("%ld timeout\n", (now_us() - start) / 1000);
	return 1;
}

int main(int argc, char **argv)
{
	if (argc == 5 && strcmp(argv[1], "send") == 0)
		return cmd_send(argv[2], argv[3], argv[4]);
	if (argc == 6 && strcmp(argv[1], "report") == 0)
		return cmd_report(argv[2], argv[3], argv[4], atoi(argv[5]));
	if ((argc == 7 || argc == 8) && strcmp(argv[1], "status") == 0)
		return cmd_status(argv[2], argv[3], argv[4], argv[5], atoi(argv[6]),
				  argc == 8 ? atoi(argv[7]) : 0);
	if (argc == 4 && strcmp(argv[1], "joined") == 0)
		return cmd_joined(argv[2], atoi(argv[3]));
	if (argc == 3 && (strcmp(argv[1], "state") == 0 || strcmp(argv[1], "holder") == 0)) {
		char state[32], holder[64];
		if (line_state(atoi(argv[2]), state, sizeof state, holder, sizeof holder) != 0)
			return 1;
		puts(argv[1][0] == 's' ? state : holder);
		return 0;
	}
	if (argc == 4 && strcmp(argv[1], "info") == 0)
		return cmd_info(argv[2], atoi(argv[3]));
	if (argc >= 4 && argc <= 6 && strcmp(argv[1], "watch") == 0)
		return cmd_watch(atoi(argv[2]), atoi(argv[3]), argc >= 5 ? atoi(argv[4]) : 0,
				 argc == 6 ? atoi(argv[5]) : SIGINT);
	fprintf(stderr, "usage: lane-tool send|report|status|joined|state|holder|info|watch ...\n");
	return 2;
}
