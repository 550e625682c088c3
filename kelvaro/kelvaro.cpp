// kelvaro: joins an IPv4 multicast group and, for every datagram that starts
// with the configured 4-byte cookie, pulls the camera's trigger GPIO line low
// for 100 ms, through sysfs or the GPIO character device. main runs the
// start-up sequence and nothing else.
#include "auth.h"
#include "config.h"
#include "convert.h"
#include "lifecycle.h"
#include "line.h"
#include "listener.h"
#include "log.h"
#include "report.h"
#include "schedule.h"
#include "settings.h"
#include "status.h"
#include "verdict.h"

int main(int argc, char **argv)
{
	strncpy0(appname, argc > 0 ? argv[0] : "kelvaro", sizeof appname);
	install_signal_handler();
	set_start_values();

	if (parse_command_line(argc, argv) < argc) {
		log_error("Error: must not have any non-optional parameters\n\n");
		exitif(1, "Error: must not have any non-optional parameters\n");
	}

	load_config_file();
	apply_defaults();
	refuse_magic_cookies();
	line_resolve();
	load_key();

	char summary[summary_size];
	format_summary(summary, sizeof summary);
	log_notice("%s\n", summary);
	if (kelvaroconfig.interface[0] != '\0')
		log_notice("Joining the multicast group on interface %s\n",
			   kelvaroconfig.interface);
	announce_groups();
	if (kelvaroconfig.schedule_ms > 0 || key_state())
		announce_schedule();
	announce_reports();
	announce_status();

	if (!kelvaroconfig.test_mode)
		line_prepare();

	if (kelvaroconfig.daemonize)
		become_daemon();

	run_listener();
}
