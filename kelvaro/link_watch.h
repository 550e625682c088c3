// The interface of the multicast membership, watched through the kernel's
// link events: a membership ends with its interface, and is made again when
// an interface of the same name is back.
#pragma once

// After each join of the group: the first time, and after the interface was
// gone, finds the interface the join went to and opens the link events. A
// watch that cannot start is a debug line; the listener goes on without it.
void link_watch_joined();
// True while the interface of the join is gone.
bool link_watch_gone();
// The descriptor to wait on for link events, or -1 when nothing is watched.
int link_watch_fd();
// When link_watch_fd is readable: reads the events; logs and tells the
// service manager when the interface is gone and when it is back, and then
// joins the group again on `sock` (when it is open; a socket opened later
// joins by itself).
void link_watch_event(int sock);
