// The interface of the multicast membership, watched through the kernel's
// link events: a membership ends with its interface, and is made again when
// an interface of the same name is back.
#pragma once

// While the interface of the membership is gone, or not there yet since
// start-up: a socket opened now is bound only, and the watch joins it.
bool link_watch_missing();
// After each opening of the group's socket, joined or (while
// link_watch_missing) not. The first time, finds the interface the join went
// to, or waits for the configured one, and opens the link events; a socket
// opened while the interface was gone joins it if it is back. A watch that
// cannot start is a debug line, and the listener goes on without it; only a
// configured interface that is not there cannot be waited for without it:
// that is fatal.
void link_watch_opened(int sock, bool joined);
// The interface index a join by the configured name goes to now (it moves
// when the interface is created anew); 0 for a join by address or by route.
int link_watch_join_index();
// True while the interface of the join is gone, or not there yet.
bool link_watch_gone();
// The descriptor to wait on for link events, or -1 when nothing is watched.
int link_watch_fd();
// When link_watch_fd is readable: reads the events; logs and tells the
// service manager when the interface is gone and when it is back (or there
// for the first time), and then joins the group on `sock` (when it is open;
// a socket opened later is joined by link_watch_opened).
void link_watch_event(int sock);
