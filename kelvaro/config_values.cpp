// The values of the configuration file's keys: each converted and checked
// as it is taken, a fatal report naming the key when it does not convert.
#include "config_values.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "convert.h"
#include "log.h"

namespace {

// True when `address` belongs to this host: only then can a socket bind to it.
bool local_address(in_addr address)
{
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0)
		return false;
	sockaddr_in local;
	memset(&local, 0, sizeof local);
	local.sin_family = AF_INET;
	local.sin_addr = address;
	bool ok = bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
	close(sock);
	return ok;
}

// A name the kernel could give an interface (as its dev_valid_name has it),
// and so one to wait for while it is not there. Digits and dots alone are
// a mistyped address, not a name.
bool possible_name(const char *value)
{
	const size_t length = strlen(value);
	if (length == 0 || length >= IF_NAMESIZE || strcmp(value, ".") == 0 ||
	    strcmp(value, "..") == 0)
		return false;
	bool numeric = true;
	for (size_t i = 0; i < length; i++) {
		const auto c = static_cast<uint8_t>(value[i]);
		if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r'))
			return false;
		if (c != '.' && (c < '0' || c > '9'))
			numeric = false;
	}
	return !numeric;
}

} // namespace

// A value the file gives is taken only when it converts; otherwise the
// daemon would quietly run on port 0, GPIO 0 or cookie 0.
int32_t file_number(const char *key, const char *value, int64_t min, int64_t max,
		    const char *expected)
{
	int64_t number = 0;
	const char *why = parse_decimal(value, min, max, &number);
	if (why) {
		char setting[text_size];
		snprintf(setting, sizeof setting, "%s in configuration file", key);
		reject_value(setting, value, why, expected);
	}
	return static_cast<int32_t>(number);
}

// The interface is resolved here, before the daemon detaches, so that a
// wrong name is reported on the terminal that started it.
void take_interface(kelvaro_config *config, const char *value)
{
	const char *expected = "an interface name or a local IPv4 address";
	in_addr address;
	if (inet_pton(AF_INET, value, &address) == 1) {
		if (address.s_addr == htonl(INADDR_ANY) || !local_address(address))
			reject_value("interface in configuration file", value,
				     "not an address of this host", expected);
		config->interface_address = address;
	} else {
		unsigned index = strlen(value) < IF_NAMESIZE ? if_nametoindex(value) : 0;
		// A name with no interface yet (an adapter not plugged in, a VLAN
		// or bridge set up later) is waited for by the link watch, with
		// index 0. An address stays fatal: it comes with the network's
		// setup, which the service waits for, so one that is not there is
		// most likely mistyped, and waiting would hide that behind a
		// daemon that never fires; nor would a link event tell of it.
		if (index == 0 && !possible_name(value))
			reject_value("interface in configuration file", value,
				     "not an interface of this host", expected);
		config->interface_index = static_cast<int32_t>(index);
	}
	strncpy0(config->interface, value, sizeof config->interface);
}

// The chip and the line are matched whole against what the kernel reports,
// so a value is never cut to fit: a shortened one could name another.
void take_line_text(const char *key, const char *value, char *field, size_t size,
		    const char *expected)
{
	char setting[text_size];
	snprintf(setting, sizeof setting, "%s in configuration file", key);
	if (strlen(value) >= size)
		reject_value(setting, value, "too long", expected);
	strncpy0(field, value, size);
}

// yes or no, nothing else: a typing error must not turn a setting off.
void take_switch(const char *key, const char *value, int32_t *field)
{
	if (*field >= 0) {
		log_notice("Overriding config file %s %s with command line supplied value %s\n",
			   key, value, *field ? "yes" : "no");
		return;
	}
	char setting[text_size];
	snprintf(setting, sizeof setting, "%s in configuration file", key);
	if (strcmp(value, "yes") == 0)
		*field = 1;
	else if (strcmp(value, "no") == 0)
		*field = 0;
	else
		reject_value(setting, value, "neither yes nor no", "yes or no");
	log_debug(1, "Using %s from config file: %s\n", key, value);
}

// Printable ASCII only: the name goes into every report as it is.
void take_name(const char *value, char *field)
{
	const char *expected = "1 to 32 characters from 0x20 to 0x7E";
	const size_t length = strlen(value);
	if (length == 0)
		reject_value("name in configuration file", value, "empty", expected);
	if (length > board_name_size - 1)
		reject_value("name in configuration file", value, "too long", expected);
	for (size_t i = 0; i < length; i++) {
		const auto c = static_cast<uint8_t>(value[i]);
		if (c < 0x20 || c > 0x7E)
			reject_value("name in configuration file", value, "not printable ASCII",
				     expected);
	}
	strncpy0(field, value, board_name_size);
}
