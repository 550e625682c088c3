// The INI configuration file: fills only what the command line left unset.
#include "kelvaro.h"

#include <cstring>
#include <ini.h>

void load_config_file()
{
}

int file_parse_handler(void *, const char *, const char *, const char *)
{
	return 0;
}
