// The socket of the multicast group: a kernel filter for foreign cookies,
// only the configured group, the arrival stamp with a key, the bind to the
// port and the membership.
#include "group_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <sys/socket.h>

#include "auth.h"
#include "lifecycle.h"
#include "log.h"
#include "settings.h"
#include "status.h"

namespace {

// At debug level 0 or below a datagram without a cookie leaves no trace at
// all, so the kernel may drop it before it is queued: a flood of foreign
// datagrams then costs the daemon nothing and cannot fill the queue ahead
// of a trigger. The filter sees the UDP header first; the cookie is the
// 32-bit word after it, most significant byte first, as packet_cookie reads
// it. Without the filter (a kernel that refuses it) the receive loop drops
// the same datagrams itself, so a failure here is not an error.
void attach_cookie_filter(int sock)
{
	// The payload, then each group, then a status query's magic: one
	// comparison each.
	uint32_t cookies[1 + max_groups + 1];
	size_t n = 0;
	cookies[n++] = static_cast<uint32_t>(kelvaroconfig.payload);
	for (int32_t i = 0; i < kelvaroconfig.group_count; i++)
		cookies[n++] = kelvaroconfig.groups[i];
	if (kelvaroconfig.status)
		cookies[n++] = status_query_magic;
	// With a key, a datagram too short for the tag is silent as well.
	const uint32_t min_size = key_state() ? tag_end : 4;
	sock_filter code[3 + 1 + max_groups + 1 + 2];
	size_t pc = 0;
	const auto keep = static_cast<uint8_t>(n + 3); // the index of the keep
	code[pc++] = BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0);
	// header and data, else to the drop
	code[pc++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 8 + min_size, 0,
			      static_cast<uint8_t>(keep + 1 - 2));
	code[pc++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8);
	for (size_t i = 0; i < n; i++) {
		const auto to_keep = static_cast<uint8_t>(keep - (pc + 1));
		code[pc] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, cookies[i], to_keep,
				    static_cast<uint8_t>(i + 1 == n ? 1 : 0));
		pc++;
	}
	code[pc++] = BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF); // keep it whole
	code[pc++] = BPF_STMT(BPF_RET | BPF_K, 0);          // drop it
	sock_fprog program{static_cast<unsigned short>(pc), code};
	setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

// The membership of the group on interface `index` (0: any, or the
// configured address); returns whether the group's text parsed.
int membership(int index, ip_mreqn *request)
{
	memset(request, 0, sizeof *request);
	// Not checked here: a text that does not parse leaves 0.0.0.0, which
	// the join refuses with its own message.
	int parsed = inet_aton(kelvaroconfig.address, &request->imr_multiaddr);
	request->imr_address = kelvaroconfig.interface_address;
	request->imr_ifindex = index;
	return parsed;
}

} // namespace

int open_group_socket(bool join, int index)
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		int err = errno;
		log_error("Unable to open IP socket: errno = %d\n", err);
		exitif(1, "Unable to open IP socket: errno = %d", err);
	}

	// Before the bind, so that no foreign datagram slips through.
	if (kelvaroconfig.debug_level <= 0)
		attach_cookie_filter(sock);
	// Only the configured group, and unicast to the board: by default the
	// kernel hands the socket every group joined on the host for its port,
	// 224.0.0.1 among them. Before the bind, so that none is ever queued.
	const int off = 0;
	if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0) {
		int err = errno;
		log_debug(1, "Unable to keep other groups off the socket: %s\n", strerror(err));
	}
	// With a key, freshness is judged by the datagram's arrival, so that
	// triggers queued behind pulses do not go stale while they wait; with
	// `status` the arrival is the answer's t2.
	if (key_state() || kelvaroconfig.status) {
		const int on = 1;
		if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) < 0) {
			int err = errno;
			log_debug(1, "Unable to have the arrival of datagrams stamped: %s\n",
				  strerror(err));
		}
	}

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
	if (!join)
		return sock;

	// ip_mreqn starts with the two addresses of ip_mreq; the kernel reads the
	// index only when given the longer record, which is used only for a name.
	ip_mreqn request;
	int parsed = membership(index, &request);
	socklen_t request_size = request.imr_ifindex ? sizeof(ip_mreqn) : sizeof(ip_mreq);
	log_debug(1, "Setting socket option to add multicast membership [%d]: {%s} / 0x%X\n",
		  parsed, kelvaroconfig.address, request.imr_multiaddr.s_addr);
	if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, request_size) < 0) {
		int err = errno;
		log_error("Could not set socket option to multicast: errno = %d\n", err);
		exitif(1, "Could not set socket option to multicast: errno = %d", err);
	}

	return sock;
}

bool group_join(int sock, int index)
{
	// By its index: the interface is the one that was gone, whatever the
	// routes and addresses on it are by now.
	ip_mreqn request;
	membership(index, &request);
	return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 ||
	       errno == EADDRINUSE;
}

void group_leave(int sock, int index)
{
	ip_mreqn request{};
	inet_aton(kelvaroconfig.address, &request.imr_multiaddr);
	request.imr_ifindex = index;
	setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
}
