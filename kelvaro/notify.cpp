// Readiness and state for a service manager (systemd's notify protocol): one
// datagram per message, newline-separated assignments, to the AF_UNIX socket
// that NOTIFY_SOCKET names, a path or, with a leading "@", a name in the
// abstract namespace. Without NOTIFY_SOCKET nothing here makes a system call.
//
// A manager that is absent, gone or slow is not the daemon's problem: the
// send never waits (a full queue refuses it) and never raises SIGPIPE, and
// its failure is only a debug line, because a trigger must not wait for it.
#include "notify.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "settings.h"

namespace {

constexpr size_t message_size = summary_size + 64;

int notify_fd = -1;
bool ready_sent;

// The manager's address; false when `name` does not fit into one.
bool manager_address(const char *name, sockaddr_un *address, socklen_t *size)
{
	size_t n = strlen(name);
	if (n >= sizeof address->sun_path + (name[0] == '@' ? 1 : 0))
		return false;
	memset(address, 0, sizeof *address);
	address->sun_family = AF_UNIX;
	memcpy(address->sun_path, name, n);
	if (name[0] == '@') {
		// An abstract name is all the bytes given, with no terminating zero.
		address->sun_path[0] = '\0';
		*size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
	} else {
		*size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
	}
	return true;
}

// Opened on the first message, in the process that runs the listener, so
// that the parent of a fork never has it. Closed on exec, and above
// descriptor 2, where stray output such as perror's goes, even when the
// daemon was started with 0 to 2 closed.
int notify_socket()
{
	if (notify_fd >= 0)
		return notify_fd;
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd >= 0 && fd <= 2) {
		int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
		close(fd);
		fd = high;
	}
	notify_fd = fd;
	return fd;
}

// Sends the formatted text, followed by the start-up summary when `summary` is set.
void notify(bool summary, const char *format, ...) __attribute__((format(printf, 2, 3)));
void notify(bool summary, const char *format, ...)
{
	const char *name = getenv("NOTIFY_SOCKET");
	if (name == nullptr || name[0] == '\0')
		return;
	char message[message_size];
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(message, sizeof message, format, ap);
	va_end(ap);
	size_t length = n < 0 ? 0 : static_cast<size_t>(n);
	if (length >= sizeof message)
		length = sizeof message - 1;
	if (summary) {
		format_summary(message + length, sizeof message - length);
		length += strlen(message + length);
	}

	sockaddr_un address;
	socklen_t address_size;
	if (!manager_address(name, &address, &address_size))
		errno = ENAMETOOLONG;
	else if (notify_socket() >= 0 &&
		 sendto(notify_fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL,
			reinterpret_cast<sockaddr *>(&address), address_size) >= 0)
		return;
	log_debug(1, "Unable to notify the service manager at %s: %s\n", name, strerror(errno));
}

} // namespace

void notify_ready()
{
	if (ready_sent)
		return;
	ready_sent = true;
	if (kelvaroconfig.daemonize)
		notify(true, "READY=1\nMAINPID=%d\nSTATUS=", static_cast<int>(getpid()));
	else
		notify(true, "READY=1\nSTATUS=");
}

void notify_backing_off()
{
	notify(false, "STATUS=Receive failing, backing off");
}

void notify_receiving()
{
	notify(true, "STATUS=");
}

void notify_interface_gone(const char *name)
{
	notify(false, "STATUS=Interface %s is gone: the multicast group is left until it is back",
	       name);
}

void notify_interface_missing(const char *name)
{
	notify(false,
	       "STATUS=Interface %s is not there yet: the multicast group is joined once it is",
	       name);
}

void notify_interface_back()
{
	notify(true, "STATUS=");
}

void notify_stopping()
{
	notify(false, "STOPPING=1");
}
