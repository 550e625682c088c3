// Number and text conversions of option and configuration values, and the
// trigger datagram's fields: nullptr on success, else why a text was refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "settings.h"

constexpr size_t packet_size = 40;   // bytes of a datagram that are looked at
constexpr size_t fire_time_end = 12; // cookie and fire time: bytes 0 to 11

// Copies at most size-1 characters, zero-fills the rest and always terminates.
void strncpy0(char *dest, const char *src, size_t size);
// Decimal integer in [min, max]; optional sign, white space around it, nothing else.
const char *parse_decimal(const char *text, int64_t min, int64_t max, int64_t *out);
// Unsigned 32-bit cookie: 0x/0X hex, leading 0 octal, else decimal; no sign.
const char *parse_cookie(const char *text, uint32_t *out);
// The first four bytes, most significant first.
uint32_t packet_cookie(const uint8_t *data);
// Eight bytes, most significant first: the fire time of a scheduled trigger.
uint64_t packet_fire_time(const uint8_t *data);
// Stores `value` as eight bytes, most significant first.
void store_fire_time(uint8_t *data, uint64_t value);
// Stores `value` as four bytes, most significant first.
void store32(uint8_t *data, uint32_t value);
// An allow list: IPv4 addresses or address/prefix entries separated by white
// space or commas, at most max_allow of them.
const char *parse_allow_list(const char *text, allow_entry *entries, int32_t *count);
// Cookies as parse_cookie reads them, separated by white space or commas: 1
// to max_groups of them as written, each stored once.
const char *parse_cookie_list(const char *text, uint32_t *cookies, int32_t *count);
// True when the list is empty or holds the sender (network byte order).
bool sender_allowed(const kelvaro_config &config, in_addr sender);
