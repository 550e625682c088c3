// The values of the configuration file's keys, for config.cpp: each is
// taken only when it converts, else start-up ends naming the key and the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"

// A decimal number of `key` in [min, max].
int32_t file_number(const char *key, const char *value, int64_t min, int64_t max,
		    const char *expected);
// `interface`: an interface's name (one that is not there yet is waited
// for: its index stays 0), or one of this host's IPv4 addresses.
void take_interface(kelvaro_config *config, const char *value);
// `chip` or `line`, whole: never cut to fit `size`.
void take_line_text(const char *key, const char *value, char *field, size_t size,
		    const char *expected);
// yes or no into *field, unless set already (then the overriding line).
void take_switch(const char *key, const char *value, int32_t *field);
// `name`: 1 to 32 characters from 0x20 to 0x7E.
void take_name(const char *value, char *field);
