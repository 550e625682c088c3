// The INI configuration file: fills only what the command line left unset.
#pragma once

// inih callback; nonzero accepts the entry.
int file_parse_handler(void *user, const char *section, const char *name, const char *value);
// Reads configfile when one was named; fatal when it cannot be opened.
void load_config_file();
