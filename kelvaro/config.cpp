// The INI configuration file: fills only what the command line left unset.
#include "config.h"

#include <cstdio>
#include <cstring>
#include <ini.h>

#include "config_values.h"
#include "convert.h"
#include "lifecycle.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr const char *section_name = "kelvaro";

// What the line reader needs: the file, and the number of the last line read.
struct config_stream {
	FILE *file;
	int line;
};

// inih's reader, fgets-like, that reads a line only whole. inih would take
// a line longer than its buffer in pieces, the rest as a line of its own,
// and a cut value can mean something else (192.168.20.0/24 cut to
// 192.168.20.0/2). Such a line is fatal before any piece of it is used.
// A line that fills the buffer to the last character is whole when its
// line end follows, which is then read with it.
char *read_whole_line(char *buffer, int size, void *user)
{
	auto *in = static_cast<config_stream *>(user);
	int n = 0;
	int c = EOF;
	while (n < size - 1 && (c = getc(in->file)) != EOF) {
		buffer[n++] = static_cast<char>(c);
		if (c == '\n')
			break;
	}
	if (n == 0)
		return nullptr; // the end, or a directory, which reads as empty
	buffer[n] = '\0';
	in->line++;
	if (c != '\n' && n == size - 1) {
		c = getc(in->file);
		if (c == '\r')
			c = getc(in->file);
		if (c != '\n' && c != EOF) {
			log_error("Line %d of configuration file %s is longer than %d characters\n",
				  in->line, configfile, size - 1);
			exitif(1, "Line %d of configuration file %s is longer than %d characters",
			       in->line, configfile, size - 1);
		}
	}
	return buffer;
}

constexpr const char *chip_expected = "a path, device name or label of at most 39 characters";
constexpr const char *line_expected = "an offset from 0 to 65535 or a line name";

} // namespace

int file_parse_handler(void *user, const char *section, const char *name, const char *value)
{
	auto *config = static_cast<kelvaro_config *>(user);

	if (strcmp(section, section_name) != 0) {
		log_error("Unknown section/key %s/%s pair\n", section, name);
		return 0;
	}
	if (strcmp(name, "address") == 0) {
		if (config->address[0] == '\0') {
			strncpy0(config->address, value, sizeof config->address);
			log_debug(1, "Using multicast address from config file: %s\n",
				  config->address);
		} else {
			log_notice("Overriding config file multicast address %s with command line "
				   "supplied value %s\n",
				   value, config->address);
		}
	} else if (strcmp(name, "port") == 0) {
		if (config->port < 0) {
			config->port = file_number("port", value, 1, 65535, "1 to 65535");
			log_debug(1, "Using multicast port from config file: %d\n", config->port);
		} else {
			log_notice("Overriding config file multicast port %s with command line "
				   "supplied value %d\n",
				   value, config->port);
		}
	} else if (strcmp(name, "payload") == 0) {
		if (config->payload < 0) {
			uint32_t cookie = 0;
			const char *why = parse_cookie(value, &cookie);
			if (why)
				reject_value("payload in configuration file", value, why,
					     "0 to 0xFFFFFFFF without a sign");
			config->payload = cookie;
			config->payload_from = payload_file;
			log_debug(1, "Using payload from config file: 0x%X\n", cookie);
		} else {
			log_notice("Overriding config file payload value %s with command line "
				   "supplied value 0x%X\n",
				   value, static_cast<unsigned>(config->payload & 0xFFFFFFFF));
		}
	} else if (strcmp(name, "gpio") == 0) {
		if (config->gpio < 0) {
			config->gpio = file_number("gpio", value, 0, 65535, "0 to 65535");
			log_debug(1, "Using gpio pin from config file: %d\n", config->gpio);
		} else {
			log_notice("Overriding config file gpio pin %s with command line supplied "
				   "value %d\n",
				   value, config->gpio);
		}
	} else if (strcmp(name, "interface") == 0) {
		if (config->interface[0] == '\0') {
			if (value[0] != '\0')
				take_interface(config, value);
			log_debug(1, "Using interface from config file: %s\n", config->interface);
		} else {
			log_notice("Overriding config file interface %s with command line supplied "
				   "value %s\n",
				   value, config->interface);
		}
	} else if (strcmp(name, "allow") == 0) {
		if (config->allow_count == 0) {
			const char *why =
				parse_allow_list(value, config->allow, &config->allow_count);
			// No entry would mean no list, and every sender admitted unnoticed.
			if (!why && config->allow_count == 0)
				why = "empty";
			if (why)
				reject_value("allow in configuration file", value, why,
					     "IPv4 addresses or address/prefix entries");
			strncpy0(config->allow_text, value, sizeof config->allow_text);
			log_debug(1, "Using allowed senders from config file: %s\n",
				  config->allow_text);
		} else {
			log_notice("Overriding config file allowed senders %s with command line "
				   "supplied value %s\n",
				   value, config->allow_text);
		}
	} else if (strcmp(name, "schedule") == 0) {
		if (config->schedule_ms < 0) {
			config->schedule_ms =
				file_number("schedule", value, 1, max_schedule_ms, "1 to 60000");
			log_debug(1, "Using schedule limit from config file: %d ms\n",
				  config->schedule_ms);
		} else {
			log_notice("Overriding config file schedule limit %s with command line "
				   "supplied value %d\n",
				   value, config->schedule_ms);
		}
	} else if (strcmp(name, "chip") == 0) {
		if (config->chip[0] == '\0') {
			take_line_text("chip", value, config->chip, sizeof config->chip,
				       chip_expected);
			log_debug(1, "Using GPIO chip from config file: %s\n", config->chip);
		} else {
			log_notice("Overriding config file GPIO chip %s with command line supplied "
				   "value %s\n",
				   value, config->chip);
		}
	} else if (strcmp(name, "line") == 0) {
		if (config->line[0] == '\0') {
			take_line_text("line", value, config->line, sizeof config->line,
				       line_expected);
			// Digits only make an offset, anything else a line name.
			int64_t number = 0;
			if (value[0] != '\0' && strspn(value, "0123456789") == strlen(value)) {
				const char *why = parse_decimal(value, 0, 65535, &number);
				if (why)
					reject_value("line in configuration file", value, why,
						     line_expected);
			}
			log_debug(1, "Using GPIO line from config file: %s\n", config->line);
		} else {
			log_notice("Overriding config file GPIO line %s with command line supplied "
				   "value %s\n",
				   value, config->line);
		}
	} else if (strcmp(name, "key") == 0) {
		if (config->key_file[0] == '\0') {
			// An empty value must not turn the check off unnoticed.
			if (value[0] == '\0')
				reject_value("key in configuration file", value, "empty",
					     "the path of a key file");
			strncpy0(config->key_file, value, sizeof config->key_file);
			log_debug(1, "Using key file from config file: %s\n", config->key_file);
		} else {
			log_notice("Overriding config file key file %s with command line supplied "
				   "value %s\n",
				   value, config->key_file);
		}
	} else if (strcmp(name, "groups") == 0) {
		if (config->group_count == 0) {
			const char *why =
				parse_cookie_list(value, config->groups, &config->group_count);
			if (why)
				reject_value(
					"groups in configuration file", value, why,
					"1 to 8 cookies: 0x hexadecimal, leading 0 octal, else "
					"decimal, without a sign");
			strncpy0(config->groups_text, value, sizeof config->groups_text);
			log_debug(1, "Using groups from config file: %s\n", config->groups_text);
		} else {
			log_notice("Overriding config file groups %s with command line supplied "
				   "value %s\n",
				   value, config->groups_text);
		}
	} else if (strcmp(name, "report") == 0) {
		take_switch("report", value, &config->report);
	} else if (strcmp(name, "require_sync") == 0) {
		take_switch("require_sync", value, &config->require_sync);
	} else if (strcmp(name, "status") == 0) {
		take_switch("status", value, &config->status);
	} else if (strcmp(name, "name") == 0) {
		if (config->name[0] == '\0') {
			take_name(value, config->name);
			log_debug(1, "Using board name from config file: %s\n", config->name);
		} else {
			log_notice(
				"Overriding config file board name %s with command line supplied "
				"value %s\n",
				value, config->name);
		}
	} else {
		log_error("Unknown section/key %s/%s pair\n", section, name);
		return 0;
	}
	return 1;
}

void load_config_file()
{
	if (configfile[0] == '\0')
		return;
	// As ini_parse opens it, but read through read_whole_line.
	config_stream in{fopen(configfile, "r"), 0};
	if (!in.file) {
		log_error("Can not load configuration parameters from %s\n", configfile);
		exitif(1, "Can not load configuration parameters from %s", configfile);
	}
	int line = ini_parse_stream(read_whole_line, &in, file_parse_handler, &kelvaroconfig);
	fclose(in.file);
	// inih reports the first line it could not parse, or the first entry
	// that the handler refused; either way the rest of the file was read.
	if (line > 0)
		log_error("Syntax error or unknown entry: first error in configuration file %s at "
			  "line %d\n",
			  configfile, line);
}
