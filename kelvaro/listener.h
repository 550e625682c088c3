// The trigger listener: the group's socket and the one event loop.
#pragma once

// Joins the group and waits for datagrams, timers and link events, SIGINT
// let in only inside the wait; never returns.
[[noreturn]] void run_listener();
