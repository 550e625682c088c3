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
// While that interface is gone, a socket renewed after failed receives has
// nothing to join on: it is bound only, and joined here once the interface
// is back. A configured name with no interface yet at start-up (a USB
// adapter not plugged in, a VLAN or bridge that comes up later) is waited
// for in the same way, and the daemon is ready once it has joined.
//
// Nothing here is fatal: without the events (a kernel or an emulator that
// refuses NETLINK_ROUTE) the listener goes on as it would without the watch.
#include "link_watch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "convert.h"
#include "group_socket.h"
#include "lifecycle.h"
#include "log.h"
#include "notify.h"
#include "rtnetlink.h"
#include "settings.h"

namespace {

int link_fd = -1;
// The events could not be had: no watch for the rest of the run.
bool refused;
int refusal;       // its errno
int watched_index; // 0: nothing watched
char watched_name[IF_NAMESIZE];
// The interface was removed, or not there at start-up, and no join has been
// made since.
// The index a join by the configured name goes to; -1: not read yet.
int join_index = -1;
bool gone;
// Not there at start-up: its first join makes the daemon ready.
bool awaited;
// While gone: an interface of that name is there again, at watched_index,
// and the socket opened after the back-off pause is to join it.
bool back;
// As libmnl sizes a receive: a page, or 8 KB, which the kernel's messages fit.
alignas(nlmsghdr) uint8_t message[8192];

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
		refusal = errno;
		log_debug(1, "Unable to watch the interface of the multicast group: %s\n",
			  strerror(refusal));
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

// `interface` names it: its index is 0 while it is not there yet.
// The configured interface's index as it is now: the settings' at start-up
// (0 when it was not there yet), then the one it came back with.
int configured_index()
{
	if (join_index < 0)
		join_index = kelvaroconfig.interface_index;
	return join_index;
}

bool by_name()
{
	return kelvaroconfig.interface[0] != '\0' &&
	       kelvaroconfig.interface_address.s_addr == htonl(INADDR_ANY);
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
	if (sock >= 0)
		group_leave(sock, watched_index);
}

void come_back(int sock, int index)
{
	if (sock < 0) {
		// In a back-off pause: the socket opened after it joins this one.
		watched_index = index;
		back = true;
		if (by_name())
			join_index = index;
		return;
	}
	if (!group_join(sock, index)) {
		// Still gone: the interface's next event tries again.
		log_error("Could not join the multicast group again on interface %s: "
			  "errno = %d\n",
			  watched_name, errno);
		return;
	}
	watched_index = index;
	// A socket opened anew, after failed receives, joins this one too.
	if (by_name())
		join_index = index;
	gone = false;
	back = false;
	if (awaited) {
		awaited = false;
		log_notice("Interface %s is there: joined the multicast group\n", watched_name);
		notify_ready();
		return;
	}
	log_notice("Interface %s is back: joined the multicast group again\n", watched_name);
	notify_interface_back();
}

// One link message: the removal of the watched interface, or the return of
// its name. Records of a bridge's ports (family AF_BRIDGE) come and go with
// their link still there, and are not links.
int link_event(const nlmsghdr *header, void *data)
{
	const int sock = *static_cast<int *>(data);
	const uint16_t type = header->nlmsg_type;
	link_record link;
	if ((type != RTM_NEWLINK && type != RTM_DELLINK) || !read_link(header, &link) ||
	    link.family != AF_UNSPEC)
		return MNL_CB_OK;
	if (!gone) {
		if (type == RTM_DELLINK && link.index == watched_index)
			lose(sock);
	} else if (type == RTM_NEWLINK && strcmp(link.name, watched_name) == 0) {
		come_back(sock, link.index);
	} else if (type == RTM_DELLINK && back && link.index == watched_index) {
		back = false; // gone again before a socket could join it
	}
	return MNL_CB_OK;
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
		else if (errno == ENODEV)
			back = false;
	}
}

// The configured interface is not there at start-up: waited for by its name.
void await_interface(int sock)
{
	strncpy0(watched_name, kelvaroconfig.interface, sizeof watched_name);
	if (refused || (link_fd < 0 && !open_events())) {
		// Nothing else would ever tell that it has come.
		log_error("Unable to wait for interface %s: errno = %d\n", watched_name, refusal);
		errno = refusal;
		exitif(1, "Unable to wait for interface %s: errno = %d", watched_name, refusal);
	}
	gone = true;
	awaited = true;
	// Asked only once the events are on, so that an interface created since
	// the configuration was read is not missed.
	char name[IF_NAMESIZE];
	const int index = ask_link(0, watched_name, name);
	if (index > 0) {
		come_back(sock, index);
		return;
	}
	log_notice("Interface %s is not there yet: the multicast group is joined once it is\n",
		   watched_name);
	notify_interface_missing(watched_name);
}

} // namespace

bool link_watch_missing()
{
	return gone || (by_name() && configured_index() == 0);
}

void link_watch_opened(int sock, bool joined)
{
	if (!joined) {
		if (!gone)
			await_interface(sock);
		else if (back)
			come_back(sock, watched_index);
		return;
	}
	// A socket opened anew after a failed receive joins where the last one
	// did: the renewal, which is to be quick, asks the kernel nothing.
	if (refused || watched_index > 0 || (link_fd < 0 && !open_events()))
		return;
	char name[IF_NAMESIZE];
	int index = configured_index();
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

int link_watch_join_index()
{
	return configured_index();
}

bool link_watch_gone()
{
	return gone;
}

int link_watch_fd()
{
	return watched_index > 0 || gone ? link_fd : -1;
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
		// Events carry no sequence number and come from the kernel's port 0.
		mnl_cb_run(message, static_cast<size_t>(got), 0, 0, link_event, &sock);
		// A message cut short by the buffer cannot be read: what it said is
		// asked of the kernel instead.
		if (header.msg_flags & MSG_TRUNC)
			catch_up(sock);
	}
}
