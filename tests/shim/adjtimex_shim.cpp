// A clock-state injector preloaded (LD_PRELOAD) into a program under test:
// what adjtimex says of the system clock, which nothing outside the process
// can change without stepping the host's clock for everyone.
//
//   ADJTIMEX_STATE  "ok"     the real call fills the record; it returns TIME_OK
//                   "error"  the same, returning TIME_ERROR (not synchronised)
//                   "eperm"  fails with EPERM, the record untouched, as under
//                            a system-call filter
//                   unset or anything else: the real call's answer
//   ADJTIMEX_STATE_FILE  a file whose first word is one of those, read at
//                   every call (it wins over ADJTIMEX_STATE), so that a test
//                   can change the state while the program runs
//
// Each name that a program can bind to is covered: adjtimex, __adjtimex and
// ntp_adjtime, clock_adjtime, and the 64-bit time_t forms that a 32-bit
// build with _TIME_BITS=64 (the board's) binds to instead: ___adjtimex64
// (three underscores, glibc 2.34) and __clock_adjtime64. The record is
// passed through untouched, so its layout (which differs between those
// forms) never matters here.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int time_ok = 0;
constexpr int time_error = 5;

enum state { pass, ok, error, eperm };

state wanted()
{
	char word[16] = "";
	const char *text = getenv("ADJTIMEX_STATE");
	if (const char *path = getenv("ADJTIMEX_STATE_FILE")) {
		FILE *f = fopen(path, "r");
		if (f) {
			if (fscanf(f, "%15s", word) == 1)
				text = word;
			fclose(f);
		}
	}
	if (!text)
		return pass;
	if (strcmp(text, "ok") == 0)
		return ok;
	if (strcmp(text, "error") == 0)
		return error;
	if (strcmp(text, "eperm") == 0)
		return eperm;
	return pass;
}

// The real call's result, replaced as ADJTIMEX_STATE asks.
int answer(int real)
{
	switch (wanted()) {
	case ok:
		return real < 0 ? real : time_ok;
	case error:
		return real < 0 ? real : time_error;
	default:
		return real;
	}
}

using one_arg = int (*)(void *);
using two_args = int (*)(int, void *);

int forward(const char *name, void *record)
{
	if (wanted() == eperm) {
		errno = EPERM;
		return -1;
	}
	auto real = reinterpret_cast<one_arg>(dlsym(RTLD_NEXT, name));
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	return answer(real(record));
}

int forward_clock(const char *name, int clock, void *record)
{
	if (wanted() == eperm) {
		errno = EPERM;
		return -1;
	}
	auto real = reinterpret_cast<two_args>(dlsym(RTLD_NEXT, name));
	if (!real) {
		errno = ENOSYS;
		return -1;
	}
	return answer(real(clock, record));
}

} // namespace

// Declared here rather than through <sys/timex.h>, whose 64-bit time_t
// redirects would rename the definitions below.
extern "C" {
int adjtimex(void *record);
int __adjtimex(void *record);
int ntp_adjtime(void *record);
int clock_adjtime(int clock, void *record);
int ___adjtimex64(void *record);
int __clock_adjtime64(int clock, void *record);

int adjtimex(void *record)
{
	return forward("adjtimex", record);
}

int __adjtimex(void *record)
{
	return forward("__adjtimex", record);
}

int ntp_adjtime(void *record)
{
	return forward("ntp_adjtime", record);
}

int clock_adjtime(int clock, void *record)
{
	return forward_clock("clock_adjtime", clock, record);
}

int ___adjtimex64(void *record)
{
	return forward("___adjtimex64", record);
}

int __clock_adjtime64(int clock, void *record)
{
	return forward_clock("__clock_adjtime64", clock, record);
}
}
