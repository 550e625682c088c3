// The status query's and answer's layout constants, one definition for the
// daemon, which reads queries and builds answers (status.cpp), and for the
// sender, which builds queries and reads answers (send/status_answer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t status_query_magic = 0x4B565351;  // "KVSQ"
constexpr uint32_t status_answer_magic = 0x4B565341; // "KVSA"
constexpr uint8_t status_version = 1;
// A query is never shorter than its answer, so that no board amplifies.
constexpr size_t status_size = 128;
constexpr size_t status_signed_size = status_size + 16; // and the tag
constexpr size_t status_name_size = 32;
constexpr size_t status_software_size = 12;

// Byte 6 of the answer.
enum status_flag : uint8_t {
	status_flag_report = 1,
	status_flag_schedule = 2, // or key
	status_flag_key = 4,
	status_flag_require_sync = 8,
	status_flag_chardev = 16,
	status_flag_test_mode = 32,
	status_flag_interface_gone = 64,
};
