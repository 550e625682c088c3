// Readiness and state for a service manager (systemd's notify protocol):
// nothing is sent, and no socket opened, without NOTIFY_SOCKET.
#pragma once

// Once per run, when the group is first joined: READY=1, STATUS and, after a fork, MAINPID.
void notify_ready();
// STATUS: the receive fails and the listener backs off.
void notify_backing_off();
// STATUS: the summary again, when the receive works after a back-off.
void notify_receiving();
// STATUS: the interface of the membership is gone.
void notify_interface_gone(const char *name);
// STATUS: the configured interface is not there yet at start-up.
void notify_interface_missing(const char *name);
// STATUS: the summary again, when the group is joined again on the interface.
void notify_interface_back();
// STOPPING=1, at SIGINT before the line is released.
void notify_stopping();
