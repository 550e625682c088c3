// The kernel's records of links and routes over rtnetlink, for the link
// watch: nothing here keeps a socket open.
#pragma once

#include <net/if.h>
#include <netinet/in.h>

struct nlmsghdr;

// What one link message says: its family, its index, and its name when it
// has one that fits (else empty).
struct link_record {
	int family;
	int index;
	char name[IF_NAMESIZE];
};

// Reads a link message (RTM_NEWLINK or RTM_DELLINK) into *link; false when
// it is too short for its record.
bool read_link(const nlmsghdr *header, link_record *link);
// The kernel's record of one link, by index or by name: its index, with
// its name copied to `name`; 0 with errno set when there is none.
int ask_link(int index, const char *by_name, char name[IF_NAMESIZE]);
// The interface of the route to `destination`, as the kernel's join finds
// it. With `fib_match`, the interface of the routing entry itself: for a
// local address, the one that holds it, not loopback. 0 with errno set when
// there is none.
int ask_route(in_addr destination, bool fib_match);
