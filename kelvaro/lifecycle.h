// The daemon's lifecycle: the one fatal path, the one way out, SIGINT.
#pragma once

#include <csignal>
#include <cstdint>

#include "settings.h"

extern char appname[text_size];
extern int32_t looping;
extern volatile sig_atomic_t interrupt_pending;

static_assert(sizeof appname == 40);

// Does nothing when condition is 0; otherwise reports on the terminal and ends with 255.
void exitif(int condition, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Releases the trigger line (once, if this run prepared it) and ends the process.
[[noreturn]] void clean_exit(int status);
void sig_handler(int signal);
// Installs sig_handler for SIGINT, without SA_RESTART, and leaves SIGINT blocked.
void install_signal_handler();
// Forks; the parent ends with 0, the child returns detached from the terminal:
// in a session of its own, without a controlling terminal, 0 to 2 on /dev/null.
void become_daemon();
