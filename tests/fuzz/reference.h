// Slow references for the number conversions, with the same contract as
// parse_decimal and parse_cookie: nullptr and *out set, or the reason.
#pragma once

#include <cstdint>

const char *ref_decimal(const char *text, int64_t min, int64_t max, int64_t *out);
const char *ref_cookie(const char *text, uint32_t *out);
// The allow list: up to 16 networks and masks in host byte order.
const char *ref_allow_list(const char *text, uint32_t *networks, uint32_t *masks, int *count);
