// Start-up helpers, the one fatal path and the one way out.
#include "lifecycle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "auth.h"
#include "line.h"
#include "log.h"
#include "notify.h"

char appname[text_size];
int32_t looping;
volatile sig_atomic_t interrupt_pending;

void exitif(int condition, const char *format, ...)
{
	if (!condition)
		return;
	// errno is whatever the failing call left; it is deliberately not cleared.
	perror("\n\nERROR");
	fputs("ERROR: ", stdout);
	va_list ap;
	va_start(ap, format);
	vprintf(format, ap);
	va_end(ap);
	puts("\n");
	show_usage(appname);
	clean_exit(-1);
}

void clean_exit(int status)
{
	// First, so that no way out leaves the key behind.
	wipe_key();
	// A fatal error inside the release below comes back here: end at once.
	if (looping)
		exit(status);
	looping = 1;
	if (status != 0)
		log_debug(2, "Handling signal %d\n", status);
	if (status == SIGINT)
		notify_stopping();
	// Nothing before the line was prepared: a bad setting must not switch
	// a line that this run never exported, perhaps another program's output.
	line_release();
	exit(status);
}

void sig_handler(int signal)
{
	if (signal != SIGINT)
		return;
	// SIGINT is let in only inside the listener's wait, which tests the
	// flag as soon as it returns.
	interrupt_pending = 1;
}

void install_signal_handler()
{
	struct sigaction sa {};
	sa.sa_handler = sig_handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no SA_RESTART: an interrupted wait must end
	sigaction(SIGINT, &sa, nullptr);

	// Held back except inside the listener's wait, so that no start-up call
	// and no pulse is cut short.
	sigset_t sigint;
	sigemptyset(&sigint);
	sigaddset(&sigint, SIGINT);
	sigprocmask(SIG_BLOCK, &sigint, nullptr);
}

void become_daemon()
{
	// A SIGINT held back during start-up is pending in this process only:
	// the child starts with none, and the parent exits. Carried over as the
	// flag, it ends the child at the listener's first test.
	sigset_t pending;
	sigemptyset(&pending);
	sigpending(&pending);
	const bool interrupted = sigismember(&pending, SIGINT) == 1;
	pid_t pid = fork();
	if (pid < 0) {
		log_error("Failed to fork\n");
		exitif(1, "Failed to fork");
	}
	if (pid > 0) {
		log_notice("Spawning daemon with PID %d\n", static_cast<int>(pid));
		wipe_key();
		// One that came after the test above, up to now, would end with
		// this process: the child is sent it instead.
		sigemptyset(&pending);
		sigpending(&pending);
		if (sigismember(&pending, SIGINT) == 1)
			kill(pid, SIGINT);
		exit(0);
	}
	// A session of its own, without the terminal: neither Ctrl-C there nor
	// its hangup reaches the daemon. It cannot fail: the child of a fork
	// leads no process group.
	setsid();
	if (interrupted)
		interrupt_pending = 1;
	log_debug(1, "Spawned daemon running\n");
	// /dev/null rather than closed, so that no later file or socket gets
	// descriptors 0 to 2 and catches stray output.
	int null = open("/dev/null", O_RDWR);
	for (int fd = 0; fd <= 2; fd++) {
		if (null < 0)
			close(fd);
		else if (null != fd)
			dup2(null, fd);
	}
	if (null > 2)
		close(null);
}
