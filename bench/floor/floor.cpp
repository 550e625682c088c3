// The least a trigger receiver can do, as the yardstick for kelvaro: join
// 224.1.1.1 port 600, block in one receive, compare the cookie, and pulse
// GPIO 64 low for 100 ms through sysfs. No settings, no logging, no signal
// handling (SIGINT ends it with the default action).
//
// Built three times: with FLOOR_BATCH 1 it takes one datagram per recv();
// with a larger FLOOR_BATCH it takes up to that many per recvmmsg() call.
// With FLOOR_SCHEDULED it reads a fire time from bytes 4..11 (nanoseconds
// on CLOCK_REALTIME, most significant byte first; 0 or a short datagram is
// "at once") and sleeps until it in one absolute clock_nanosleep with the
// least timer slack, then pulses: the least a scheduled receiver can do.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef FLOOR_BATCH
#define FLOOR_BATCH 1
#endif

namespace {

constexpr size_t packet_size = 40;
constexpr size_t fire_time_end = 12;
constexpr uint8_t cookie[4] = {0x44, 0xDB, 0x78, 0x52};
const char *const direction = "/sys/class/gpio/gpio64/direction";
const char *const value = "/sys/class/gpio/gpio64/value";

// Each sysfs file is opened for one write and closed, as a conforming daemon must.
void put(const char *path, const char *text, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return;
	if (write(fd, text, len) < 0) {
		// nothing to do about it here
	}
	close(fd);
}

void pulse()
{
	put(direction, "out", 4);
	put(value, "0", 2);
	timespec left{0, 100 * 1000 * 1000};
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
	put(direction, "in", 3);
}

bool matches(const uint8_t *data, ssize_t n)
{
	return n >= 4 && memcmp(data, cookie, 4) == 0;
}

int join_group()
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0)
		return -1;
	sockaddr_in local;
	memset(&local, 0, sizeof local);
	local.sin_family = AF_INET;
	local.sin_port = htons(600);
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
		return -1;
	ip_mreq request;
	memset(&request, 0, sizeof request);
	inet_aton("224.1.1.1", &request.imr_multiaddr);
	request.imr_interface.s_addr = htonl(INADDR_ANY);
	if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) < 0)
		return -1;
	return sock;
}

#if defined(FLOOR_SCHEDULED)

// One trigger at a time: the datagrams that come during the sleep and the
// pulse wait in the socket's queue.
void sleep_until(const uint8_t *data, ssize_t n)
{
	if (n < static_cast<ssize_t>(fire_time_end))
		return;
	uint64_t when = 0;
	for (size_t i = 4; i < fire_time_end; i++)
		when = when << 8 | data[i];
	if (when == 0)
		return;
	timespec at{static_cast<time_t>(when / 1000000000), static_cast<long>(when % 1000000000)};
	while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
	}
}

[[noreturn]] void receive(int sock)
{
	static uint8_t buffer[packet_size];
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	for (;;) {
		ssize_t n = recv(sock, buffer, sizeof buffer, 0);
		if (matches(buffer, n)) {
			sleep_until(buffer, n);
			pulse();
		}
	}
}

#elif FLOOR_BATCH == 1

[[noreturn]] void receive(int sock)
{
	static uint8_t buffer[packet_size];
	for (;;) {
		ssize_t n = recv(sock, buffer, sizeof buffer, 0);
		if (matches(buffer, n))
			pulse();
	}
}

#else

[[noreturn]] void receive(int sock)
{
	static uint8_t buffers[FLOOR_BATCH][packet_size];
	static iovec vectors[FLOOR_BATCH];
	static mmsghdr messages[FLOOR_BATCH];
	for (unsigned i = 0; i < FLOOR_BATCH; i++) {
		vectors[i].iov_base = buffers[i];
		vectors[i].iov_len = packet_size;
		messages[i].msg_hdr.msg_iov = &vectors[i];
		messages[i].msg_hdr.msg_iovlen = 1;
	}
	for (;;) {
		int got = recvmmsg(sock, messages, FLOOR_BATCH, MSG_WAITFORONE, nullptr);
		for (int i = 0; i < got; i++)
			if (matches(buffers[i], messages[i].msg_len))
				pulse();
	}
}

#endif

} // namespace

int main()
{
	int sock = join_group();
	if (sock < 0) {
		perror("floor");
		return 1;
	}
	receive(sock);
}
