// The socket of the multicast group: its filter, its options, the bind and
// the membership.
#pragma once

// A socket bound to the port and, with `join`, joined to the group, taking
// only the group and unicast to the board (a kernel filter drops foreign
// cookies at debug level 0 or below; with a key, arrivals are stamped);
// fatal when it cannot be opened, bound or joined.
// `index`: the interface of the join by name (0: by address, or by route).
int open_group_socket(bool join, int index);
// Joins the group on interface `index` again; false, errno set, when the
// kernel refuses (a membership it already has is not refused).
bool group_join(int sock, int index);
// Drops the membership of the group on interface `index`.
void group_leave(int sock, int index);
