// The INI configuration file: fills only what the command line left unset.
#include "kelvaro.h"

#include <cstring>
#include <ini.h>

namespace {

constexpr const char *section_name = "kelvaro";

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
	int line = ini_parse(configfile, file_parse_handler, &kelvaroconfig);
	if (line < 0) {
		log_error("Can not load configuration parameters from %s\n", configfile);
		exitif(1, "Can not load configuration parameters from %s", configfile);
	}
	// inih reports the first line it could not parse, or the first entry
	// that the handler refused; either way the rest of the file was read.
	if (line > 0)
		log_error("Syntax error or unknown entry: first error in configuration file %s at "
			  "line %d\n",
			  configfile, line);
}
