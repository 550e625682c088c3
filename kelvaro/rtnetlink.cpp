// The kernel's records of links and routes, asked over rtnetlink, and the
// reading of a link message; libmnl builds the requests and walks the
// replies and their attributes with its length checks.
#include "rtnetlink.h"

#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "convert.h"

namespace {

// A reply, sized as libmnl sizes a receive; a request: a header, a record
// and an attribute of up to a name.
alignas(nlmsghdr) uint8_t reply_buffer[8192];
alignas(nlmsghdr) uint8_t request[NLMSG_SPACE(sizeof(ifinfomsg)) + NLA_HDRLEN + 2 * IF_NAMESIZE];

int name_attribute(const nlattr *attribute, void *data)
{
	auto *link = static_cast<link_record *>(data);
	// The kernel's name, terminated and no longer than an interface name.
	if (mnl_attr_get_type(attribute) == IFLA_IFNAME &&
	    mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) == 0 &&
	    mnl_attr_get_payload_len(attribute) <= IF_NAMESIZE)
		strncpy0(link->name, mnl_attr_get_str(attribute), sizeof link->name);
	return MNL_CB_OK;
}

int link_reply(const nlmsghdr *header, void *data)
{
	if (header->nlmsg_type == RTM_NEWLINK)
		read_link(header, static_cast<link_record *>(data));
	return MNL_CB_OK;
}

int oif_attribute(const nlattr *attribute, void *data)
{
	if (mnl_attr_get_type(attribute) == RTA_OIF &&
	    mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
		*static_cast<int *>(data) = static_cast<int>(mnl_attr_get_u32(attribute));
	return MNL_CB_OK;
}

int route_reply(const nlmsghdr *header, void *data)
{
	if (header->nlmsg_type == RTM_NEWROUTE &&
	    mnl_nlmsg_get_payload_len(header) >= sizeof(rtmsg))
		mnl_attr_parse(header, sizeof(rtmsg), oif_attribute, data);
	return MNL_CB_OK;
}

// Sends the request to the kernel on a socket of its own, so that its reply
// never mixes with the events, and runs `reply` on each message of the
// answer. The kernel answers within the send, so the read never waits.
// False with errno set, also from the kernel's own error.
bool ask(const nlmsghdr *header, mnl_cb_t reply, void *data)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return false;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	ssize_t got = sendto(fd, header, header->nlmsg_len, 0,
			     reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
	if (got >= 0)
		got = recv(fd, reply_buffer, sizeof reply_buffer, MSG_DONTWAIT);
	int err = errno;
	close(fd);
	errno = err;
	if (got < 0)
		return false;
	// The sequence number was set on the request; libmnl turns an error
	// message into errno.
	return mnl_cb_run(reply_buffer, static_cast<size_t>(got), header->nlmsg_seq, 0, reply,
			  data) >= 0;
}

nlmsghdr *new_request(uint16_t type)
{
	memset(request, 0, sizeof request);
	nlmsghdr *header = mnl_nlmsg_put_header(request);
	header->nlmsg_type = type;
	header->nlmsg_flags = NLM_F_REQUEST;
	header->nlmsg_seq = 1;
	return header;
}

} // namespace

// Reads a link message (RTM_NEWLINK or RTM_DELLINK) into *link; false
// when it is too short for its record.
bool read_link(const nlmsghdr *header, link_record *link)
{
	link->name[0] = '\0';
	if (mnl_nlmsg_get_payload_len(header) < sizeof(ifinfomsg))
		return false;
	const auto *info = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(header));
	link->family = info->ifi_family;
	link->index = info->ifi_index;
	// A bad attribute ends the walk; the name, if it came first, is kept.
	mnl_attr_parse(header, sizeof(ifinfomsg), name_attribute, link);
	return true;
}

// The kernel's record of one link, by index or by name: its index, with
// its name copied to `name`; 0 with errno set when there is none.
int ask_link(int index, const char *by_name, char name[IF_NAMESIZE])
{
	nlmsghdr *header = new_request(RTM_GETLINK);
	auto *info =
		static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
	info->ifi_family = AF_UNSPEC;
	info->ifi_index = index;
	if (by_name)
		mnl_attr_put_strz(header, IFLA_IFNAME, by_name);
	link_record link{AF_UNSPEC, 0, ""};
	if (!ask(header, link_reply, &link))
		return 0;
	if (link.index <= 0 || link.name[0] == '\0') {
		errno = EPROTO;
		return 0;
	}
	memcpy(name, link.name, IF_NAMESIZE);
	return link.index;
}

// The interface of the route to `destination`, as the kernel's join finds
// it. With `fib_match`, the interface of the routing entry itself: for a
// local address, the one that holds it, not loopback. 0 with errno set when
// there is none.
int ask_route(in_addr destination, bool fib_match)
{
	nlmsghdr *header = new_request(RTM_GETROUTE);
	auto *route = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
	route->rtm_family = AF_INET;
	route->rtm_dst_len = 32;
	route->rtm_flags = fib_match ? RTM_F_FIB_MATCH : 0;
	mnl_attr_put(header, RTA_DST, sizeof destination, &destination);
	int index = 0;
	if (!ask(header, route_reply, &index))
		return 0;
	if (index <= 0)
		errno = ENODEV;
	return index > 0 ? index : 0;
}
