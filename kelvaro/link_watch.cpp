// The interface of the multicast membership, watched through rtnetlink.
//
// The kernel ends a membership when its interface is removed (a USB adapter
// unplugged, a VLAN or bridge deleted by ifdown) and does not make it again
// when an interface of that name is created anew, with a new index; a link
// that only goes down and up keeps it. So the listener subscribes to the
// link events (RTMGRP_LINK), notes the removal of the interface the join went
// to, and joins again on the interface of the same name once it is back.
// Which interface that is: the one `interface` names, the one that holds the
// address it gives, or, without it, the one the route to the group goes
// through, found at every join with the kernel's own route lookup.
//
// Nothing here is fatal: without the events (a kernel or an emulator that
// refuses NETLINK_ROUTE) the listener goes on as it would without the watch.
#include "link_watch.h"

#include "kelvaro.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int link_fd = -1;
// The events could not be had: no watch for the rest of the run.
bool refused;
int watched_index; // 0: nothing watched
char watched_name[IF_NAMESIZE];
// The interface was removed, and no join has been made since.
bool gone;
// A page, as the kernel sizes its messages: a link message longer than that
// is read as far as it came, and only its first attributes are looked at.
alignas(nlmsghdr) uint8_t message[8192];

// A link request: the header, the record, one attribute of up to a name.
struct link_request {
	nlmsghdr header;
	ifinfomsg info;
	rtattr attribute;
	char name[IF_NAMESIZE];
};

// A route lookup: the header, the record, the destination.
struct route_request {
	nlmsghdr header;
	rtmsg route;
	rtattr attribute;
	in_addr destination;
};

// Sends a request to the kernel on a socket of its own, so that its reply
// never mixes with the events, and reads the reply into `message`. The
// kernel answers within the send, so the read never waits. Returns the
// reply's length, or -1 with errno set, also from the kernel's own error.
ssize_t ask(const void *request, size_t size)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return -1;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	ssize_t got =
		sendto(fd, request, size, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
	if (got >= 0)
		got = recv(fd, message, sizeof message, MSG_DONTWAIT);
	int err = errno;
	close(fd);
	errno = err;
	if (got < 0)
		return -1;
	if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) {
		errno = EPROTO;
		return -1;
	}
	nlmsghdr header;
	memcpy(&header, message, sizeof header);
	if (header.nlmsg_type == NLMSG_ERROR) {
		nlmsgerr error{};
		if (static_cast<size_t>(got) >= NLMSG_LENGTH(sizeof error))
			memcpy(&error, message + NLMSG_HDRLEN, sizeof error);
		errno = error.error < 0 ? -error.error : EPROTO;
		return -1;
	}
	return got;
}

// The payload of the first attribute of `type` in message[offset, end), or
// nullptr; *size is its length.
const uint8_t *find_attribute(size_t offset, size_t end, uint16_t type, size_t *size)
{
	while (offset + sizeof(rtattr) <= end) {
		rtattr attribute;
		memcpy(&attribute, message + offset, sizeof attribute);
		if (attribute.rta_len < sizeof attribute || offset + attribute.rta_len > end)
			return nullptr;
		if (attribute.rta_type == type) {
			*size = attribute.rta_len - RTA_LENGTH(0);
			return message + offset + RTA_LENGTH(0);
		}
		offset += RTA_ALIGN(attribute.rta_len);
	}
	return nullptr;
}

// The name in the link message at message[offset, end), copied to `name`;
// false when it has none that fits.
bool link_name(size_t offset, size_t end, char name[IF_NAMESIZE])
{
	size_t size = 0;
	const uint8_t *text =
		find_attribute(offset + NLMSG_LENGTH(sizeof(ifinfomsg)), end, IFLA_IFNAME, &size);
	if (text == nullptr || size == 0 || size > IF_NAMESIZE || memchr(text, 0, size) == nullptr)
		return false;
	memcpy(name, text, size);
	return true;
}

// The kernel's record of one link, by index or by name: its index, with
// its name copied to `name`; 0 with errno set when there is none.
int ask_link(int index, const char *by_name, char name[IF_NAMESIZE])
{
	link_request request{};
	size_t size = NLMSG_LENGTH(sizeof request.info);
	request.header.nlmsg_type = RTM_GETLINK;
	request.header.nlmsg_flags = NLM_F_REQUEST;
	request.info.ifi_family = AF_UNSPEC;
	request.info.ifi_index = index;
	if (by_name) {
		size_t n = strlen(by_name) + 1;
		request.attribute.rta_type = IFLA_IFNAME;
		request.attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
		memcpy(request.name, by_name, n);
		size += RTA_SPACE(n);
	}
	request.header.nlmsg_len = static_cast<uint32_t>(size);
	ssize_t got = ask(&request, size);
	if (got < 0)
		return 0;
	ifinfomsg info{};
	if (static_cast<size_t>(got) >= NLMSG_LENGTH(sizeof info))
		memcpy(&info, message + NLMSG_HDRLEN, sizeof info);
	if (info.ifi_index <= 0 || !link_name(0, static_cast<size_t>(got), name)) {
		errno = EPROTO;
		return 0;
	}
	return info.ifi_index;
}

// The interface of the route to `destination`, as the kernel's join finds
// it. With `fib_match`, the interface of the routing entry itself: for a
// local address, the one that holds it, not loopback. 0 with errno set when
// there is none.
int ask_route(in_addr destination, bool fib_match)
{
	route_request request{};
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = RTM_GETROUTE;
	request.header.nlmsg_flags = NLM_F_REQUEST;
	request.route.rtm_family = AF_INET;
	request.route.rtm_dst_len = 32;
	request.route.rtm_flags = fib_match ? RTM_F_FIB_MATCH : 0;
	request.attribute.rta_type = RTA_DST;
	request.attribute.rta_len = RTA_LENGTH(sizeof request.destination);
	request.destination = destination;
	ssize_t got = ask(&request, sizeof request);
	if (got < 0)
		return 0;
	size_t size = 0;
	const uint8_t *oif = find_attribute(NLMSG_LENGTH(sizeof(rtmsg)), static_cast<size_t>(got),
					    RTA_OIF, &size);
	int index = 0;
	if (oif != nullptr && size == sizeof index)
		memcpy(&index, oif, sizeof index);
	if (index <= 0)
		errno = ENODEV;
	return index > 0 ? index : 0;
}

// Subscribes to the link events; false, after a debug line, when the
// kernel (or an emulator in front of it) refuses.
bool open_events()
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
	// Above descriptor 2, where stray output such as perror's goes, even
	// when the daemon was started with 0 to 2 closed: the kernel would read
	// it as a request.
	if (fd >= 0 && fd <= 2) {
		int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
		close(fd);
		fd = high;
	}
	sockaddr_nl local{};
	local.nl_family = AF_NETLINK;
	local.nl_groups = RTMGRP_LINK;
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
		int err = errno;
		log_debug(1, "Unable to watch the interface of the multicast group: %s\n",
			  strerror(err));
		if (fd >= 0)
			close(fd);
		refused = true;
		return false;
	}
	link_fd = fd;
	return true;
}

void stop_watching()
{
	if (link_fd >= 0)
		close(link_fd);
	link_fd = -1;
	watched_index = 0;
}

bool by_name()
{
	return kelvaroconfig.interface_index != 0;
}

void lose(int sock)
{
	gone = true;
	log_notice("Interface %s is gone: the multicast group is left until it is back\n",
		   watched_name);
	notify_interface_gone(watched_name);
	// The socket still holds the membership of the removed interface, and
	// the kernel counts it against igmp_max_memberships, so that every
	// return would leave one more behind: it is dropped by its index.
	if (sock >= 0) {
		ip_mreqn request{};
		inet_aton(kelvaroconfig.address, &request.imr_multiaddr);
		request.imr_ifindex = watched_index;
		setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
	}
}

void come_back(int sock, int index)
{
	if (sock >= 0) {
		// By its index: the interface is the one that was gone, whatever
		// the routes and addresses on it are by now.
		ip_mreqn request{};
		inet_aton(kelvaroconfig.address, &request.imr_multiaddr);
		request.imr_address = kelvaroconfig.interface_address;
		request.imr_ifindex = index;
		if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) < 0 &&
		    errno != EADDRINUSE) {
			// Still gone: the interface's next event tries again.
			log_error("Could not join the multicast group again on interface %s: "
				  "errno = %d\n",
				  watched_name, errno);
			return;
		}
	}
	watched_index = index;
	// A socket opened anew, after failed receives, joins this one too.
	if (by_name())
		kelvaroconfig.interface_index = index;
	if (sock < 0)
		return; // the join of the next socket says it is back
	gone = false;
	log_notice("Interface %s is back: joined the multicast group again\n", watched_name);
	notify_interface_back();
}

// One link message, at message[offset, end): the removal of the watched
// interface, or the return of its name. Records of a bridge's ports (family
// AF_BRIDGE) come and go with their link still there, and are not links.
void link_event(int sock, uint16_t type, size_t offset, size_t end)
{
	ifinfomsg info;
	if ((type != RTM_NEWLINK && type != RTM_DELLINK) ||
	    end - offset < NLMSG_LENGTH(sizeof info))
		return;
	memcpy(&info, message + offset + NLMSG_HDRLEN, sizeof info);
	if (info.ifi_family != AF_UNSPEC)
		return;
	if (!gone) {
		if (type == RTM_DELLINK && info.ifi_index == watched_index)
			lose(sock);
		return;
	}
	char name[IF_NAMESIZE];
	if (type == RTM_NEWLINK && link_name(offset, end, name) && strcmp(name, watched_name) == 0)
		come_back(sock, info.ifi_index);
}

// Events were lost to a full queue: the kernel's records tell what they said.
void catch_up(int sock)
{
	char name[IF_NAMESIZE];
	if (!gone && ask_link(watched_index, nullptr, name) == 0 && errno == ENODEV)
		lose(sock);
	if (gone) {
		int index = ask_link(0, watched_name, name);
		if (index > 0)
			come_back(sock, index);
	}
}

} // namespace

void link_watch_joined()
{
	// Only a watch can be gone; the socket opened anew has joined.
	const bool back = gone;
	if (back) {
		gone = false;
		log_notice("Interface %s is back: joined the multicast group again\n",
			   watched_name);
		notify_interface_back();
	}
	// A socket opened anew after a failed receive joins where the last one
	// did: the renewal, which is to be quick, asks the kernel nothing.
	if (refused || (watched_index > 0 && !back) || (link_fd < 0 && !open_events()))
		return;
	char name[IF_NAMESIZE];
	int index = kelvaroconfig.interface_index;
	if (index != 0) {
		strncpy0(name, kelvaroconfig.interface, sizeof name);
	} else {
		const bool local = kelvaroconfig.interface_address.s_addr != htonl(INADDR_ANY);
		in_addr target = kelvaroconfig.interface_address;
		if (!local)
			inet_aton(kelvaroconfig.address, &target);
		index = ask_route(target, local);
		if (index == 0 || ask_link(index, nullptr, name) == 0) {
			log_debug(1, "Unable to find the interface of the multicast group: %s\n",
				  strerror(errno));
			stop_watching();
			return;
		}
	}
	watched_index = index;
	memcpy(watched_name, name, sizeof watched_name);
}

int link_watch_fd()
{
	return watched_index > 0 ? link_fd : -1;
}

void link_watch_event(int sock)
{
	for (;;) {
		sockaddr_nl from{};
		iovec data{message, sizeof message};
		msghdr header{};
		header.msg_name = &from;
		header.msg_namelen = sizeof from;
		header.msg_iov = &data;
		header.msg_iovlen = 1;
		ssize_t got = recvmsg(link_fd, &header, MSG_DONTWAIT);
		if (got < 0) {
			if (errno == ENOBUFS) {
				catch_up(sock);
				continue;
			}
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK) {
				// Readable, yet failing: watching on would spin.
				log_debug(1,
					  "Unable to watch the interface of the multicast "
					  "group: %s\n",
					  strerror(errno));
				stop_watching();
				refused = true;
			}
			return;
		}
		if (from.nl_pid != 0)
			continue; // only the kernel's own
		const size_t n = static_cast<size_t>(got);
		size_t offset = 0;
		while (offset + sizeof(nlmsghdr) <= n) {
			nlmsghdr one;
			memcpy(&one, message + offset, sizeof one);
			if (one.nlmsg_len < sizeof one)
				break;
			// A message cut short by the buffer is read as far as it came.
			const size_t end = one.nlmsg_len < n - offset ? offset + one.nlmsg_len : n;
			link_event(sock, one.nlmsg_type, offset, end);
			offset += NLMSG_ALIGN(one.nlmsg_len);
		}
	}
}
