// The trigger listener: join the group, wait for datagrams, fire on the cookie.
//
// Waiting without a race: SIGINT is unblocked while the listener waits, and
// sig_handler shuts the socket down for reading besides setting the flag. A
// shut-down socket answers every receive at once, so a SIGINT that lands
// after the flag test but before the receive blocks still ends the wait at
// once; the flag test after the receive then ends the daemon. The wait is
// therefore one plain blocking receive per datagram, with no signal-mask
// swap. SIGINT is held back only during a pulse, so that the 100 ms are
// never cut short and the line is released before the signal is acted upon.
#include "kelvaro.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

volatile sig_atomic_t listen_socket = -1;

namespace {

uint8_t buffer[packet_size];
sockaddr_in from;
sigset_t sigint_only;

void log_dump(const uint8_t *data, size_t n)
{
	char pieces[17][8];
	for (size_t row = 0; row * 8 < n; row++) {
		dump_row(data, n, row, pieces);
		for (const char *piece : pieces)
			syslog(LOG_INFO, "%s", piece);
	}
}

int open_group_socket()
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		int err = errno;
		log_error("Unable to open IP socket: errno = %d\n", err);
		exitif(1, "Unable to open IP socket: errno = %d", err);
	}
	listen_socket = sock;

	sockaddr_in local;
	memset(&local, 0, sizeof local);
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(static_cast<uint16_t>(kelvaroconfig.port));
	if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
		int err = errno;
		log_error("Unable to bind socket: errno = %d\n", err);
		exitif(1, "Unable to bind socket: errno = %d", err);
	}

	// ip_mreqn starts with the two addresses of ip_mreq; the kernel reads the
	// index only when given the longer record, which is used only for a name.
	ip_mreqn request;
	memset(&request, 0, sizeof request);
	// Not checked here: a text that does not parse leaves 0.0.0.0, which the
	// join below refuses with its own message.
	int parsed = inet_aton(kelvaroconfig.address, &request.imr_multiaddr);
	request.imr_address = kelvaroconfig.interface_address;
	request.imr_ifindex = kelvaroconfig.interface_index;
	socklen_t request_size = request.imr_ifindex ? sizeof(ip_mreqn) : sizeof(ip_mreq);
	log_debug(1, "Setting socket option to add multicast membership [%d]: {%s} / 0x%X\n",
		  parsed, kelvaroconfig.address, request.imr_multiaddr.s_addr);
	if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, request_size) < 0) {
		int err = errno;
		log_error("Could not set socket option to multicast: errno = %d\n", err);
		exitif(1, "Could not set socket option to multicast: errno = %d", err);
	}

	// At debug level 0 or below a datagram without the cookie leaves no
	// trace at all, so the kernel may drop it before it is queued: a flood
	// of foreign datagrams then costs the daemon nothing and cannot fill
	// the queue ahead of a trigger. The filter sees the UDP header first; the cookie
	// is the 32-bit word after it, most significant byte first, as
	// packet_cookie reads it. Without the filter (a kernel that refuses it)
	// the receive loop drops the same datagrams itself, so a failure here is
	// not an error.
	if (kelvaroconfig.debug_level <= 0) {
		const uint32_t cookie = static_cast<uint32_t>(kelvaroconfig.payload);
		sock_filter code[] = {
			BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
			BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 8 + 4, 0, 3), // header and cookie
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cookie, 0, 1),
			BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF), // keep it whole
			BPF_STMT(BPF_RET | BPF_K, 0),          // drop it
		};
		sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
		setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
	}
	return sock;
}

void fire(int gpio)
{
	if (!kelvaroconfig.test_mode) {
		sigprocmask(SIG_BLOCK, &sigint_only, nullptr);
		// A failed pulse has logged its error in place of this line.
		if (trigger_pulse(gpio))
			log_notice("Camera triggered due to received multicast packet\n");
		sigprocmask(SIG_UNBLOCK, &sigint_only, nullptr);
	} else {
		log_notice("Camera triggered due to received multicast packet\n");
	}
}

// Returns after a receive has failed; *failures counts failures in a row.
void receive_until_failure(int sock, unsigned *failures)
{
	// Copying out the sender's address costs a tenth of a receive; only
	// the per-datagram lines and the allow list look at it.
	const bool want_sender = kelvaroconfig.debug_level > 1 || kelvaroconfig.allow_count != 0;
	for (;;) {
		if (interrupt_pending)
			clean_exit(2);
		log_debug(2, "Waiting for multicast packet\n");
		socklen_t from_size = sizeof from;
		ssize_t got = recvfrom(sock, buffer, sizeof buffer, 0,
				       want_sender ? reinterpret_cast<sockaddr *>(&from) : nullptr,
				       want_sender ? &from_size : nullptr);
		if (interrupt_pending)
			clean_exit(2);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			int err = errno;
			perror("recvfrom returned failure code");
			log_error("recvfrom returned failure code: %s\n", strerror(err));
			return;
		}
		*failures = 0;
		if (handle_datagram(buffer, static_cast<size_t>(got), from.sin_addr))
			fire(kelvaroconfig.gpio);
	}
}

// A fault that persists must neither spin nor flood the log: 10 ms after
// the second failure in a row, doubling up to 1 s. SIGINT ends the pause.
void back_off(unsigned failures)
{
	unsigned shift = failures - 2 < 7 ? failures - 2 : 7;
	long ms = 10L << shift;
	if (ms > 1000)
		ms = 1000;
	timespec pause{ms / 1000, (ms % 1000) * 1000000L};
	sigset_t wait_mask;
	sigprocmask(SIG_BLOCK, &sigint_only, &wait_mask);
	if (!interrupt_pending)
		ppoll(nullptr, 0, &pause, &wait_mask);
	sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
	if (interrupt_pending)
		clean_exit(2);
}

} // namespace

void dump_row(const uint8_t *data, size_t n, size_t row, char pieces[17][8])
{
	for (size_t col = 0; col < 8; col++) {
		size_t i = row * 8 + col;
		char *hex = pieces[col];
		char *chr = pieces[8 + col];
		if (i < n) {
			uint8_t b = data[i];
			snprintf(hex, 8, "0x%02X ", b);
			chr[0] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
			chr[1] = '\0';
		} else {
			memcpy(hex, "     ", 6);
			memcpy(chr, " ", 2);
		}
	}
	memcpy(pieces[16], "\n", 2);
}

bool handle_datagram(const uint8_t *data, size_t n, in_addr sender)
{
	if (n > packet_size)
		n = packet_size; // what the receive would have kept
	if (n == 0) {
		log_debug(1, "Received multicast packet with no data\n");
		return false;
	}
	const uint32_t cookie = static_cast<uint32_t>(kelvaroconfig.payload);
	log_debug(2, "Processing multicast packet from: %s\n", inet_ntoa(sender));
	if (kelvaroconfig.allow_count != 0 && !sender_allowed(kelvaroconfig, sender)) {
		log_debug(1, "Ignoring multicast packet from %s: sender not allowed\n",
			  inet_ntoa(sender));
		return false;
	}
	if (n < 4)
		return false;
	if (kelvaroconfig.debug_level > 1)
		log_dump(data, n);
	const uint32_t received = packet_cookie(data);
	log_debug(2, "Cookie in multicast packet 0x%X\n", received);
	if (received == cookie)
		return true;
	log_debug(1, "Ignoring multicast packet: cookies didn't match\n");
	return false;
}

void run_listener()
{
	sigemptyset(&sigint_only);
	sigaddset(&sigint_only, SIGINT);
	// A SIGINT held back during start-up is delivered here and sets the
	// flag, so the first test below acts on it.
	sigprocmask(SIG_UNBLOCK, &sigint_only, nullptr);

	unsigned failures = 0;
	for (;;) {
		int sock = open_group_socket();
		receive_until_failure(sock, &failures);
		listen_socket = -1;
		close(sock);
		if (++failures > 1)
			back_off(failures);
	}
}
