// The configuration handler over any file text, through inih's
// ini_parse_string, against a reference of the handler's rules: for every
// entry the parser passes on, the return value, the settings and every log
// record are predicted and compared.
//
// A value that does not convert ends the daemon through exitif. Here exitif
// is wrapped (capture.cpp) and jumps back to this target, which checks that
// exactly the predicted value was refused with the predicted message, and
// stops reading that input as the daemon would stop.
//
// Input: byte 0 picks the debug level (bits 0-1) and which settings the
// command line has already given (bits 2-4: address, port, payload); the
// rest, up to the first zero byte, is the file.
#include "capture.h"
#include "config.h"
#include "convert.h"
#include "lifecycle.h"
#include "settings.h"
#include "reference.h"

#include <cstdarg>
#include <cstring>
#include <syslog.h>
#include <ini.h>

namespace {

// line() appends without looking at this limit. A branch of predict() queues at most one line,
// directly or through bad_value(); one that predicts more than four needs a larger value here.
constexpr size_t max_lines = 4;

// What one entry must lead to. refused means the handler returns 0, fatal that it does not return
// at all, and after holds the complete settings expected, so a change to an unrelated setting
// shows up too.
struct prediction {
	bool refused;
	bool fatal;
	bool loose; // a key that depends on the host: only no harm is checked
	kelvaro_config after;
	size_t count;
	int priority[max_lines];
	const char *file[max_lines];
	char text[max_lines][1024];
};

// At file scope because the target reads it after the jump out of the handler: a local changed
// between setjmp and longjmp would have no dependable value there.
prediction want;
jmp_buf stop;

void line(int priority, const char *file, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

void line(int priority, const char *file, const char *format, ...)
{
	// The text is stored without the "[file|line]" prefix. The file name is kept beside it, and
	// check_records() takes the prefix off the real record before comparing.
	va_list ap;
	va_start(ap, format);
	vsnprintf(want.text[want.count], sizeof want.text[0], format, ap);
	va_end(ap);
	want.priority[want.count] = priority;
	want.file[want.count++] = file;
}

void bad_value(const char *key, const char *value, const char *why, const char *expected)
{
	// The leading " ERROR: " and the final newline matter: the target cuts both off to get the
	// message exitif must have received. It looks in text[0], so this has to be the first line
	// predicted for an entry.
	line(LOG_ERR, "settings.cpp",
	     " ERROR: Invalid %s in configuration file: \"%s\" is %s, expected %s\n", key, value,
	     why, expected);
	// Callers return right after this. The settings in want.after are not compared once a value is
	// fatal, so a half-updated copy does no harm.
	want.fatal = true;
}

// A key whose outcome depends on the host (its interfaces and addresses):
// only that it does no harm is checked.
bool host_key(const char *name)
{
	return strcmp(name, "interface") == 0;
}

void predict(const kelvaro_config &now, const char *section, const char *name, const char *value)
{
	// One input can hold many entries, so the count, flags and lines of the previous one are wiped
	// first.
	want = prediction{};
	want.after = now;
	const int debug = now.debug_level;
	kelvaro_config &next = want.after;
	// Tested before the list of known keys, which does not contain the host key and would predict
	// a refusal for it.
	if (strcmp(section, "kelvaro") == 0 && host_key(name)) {
		want.loose = true;
	} else if (strcmp(section, "kelvaro") != 0 ||
		   (strcmp(name, "address") != 0 && strcmp(name, "port") != 0 &&
		    strcmp(name, "payload") != 0 && strcmp(name, "gpio") != 0 &&
		    strcmp(name, "allow") != 0 && strcmp(name, "schedule") != 0 &&
		    strcmp(name, "chip") != 0 && strcmp(name, "line") != 0 &&
		    strcmp(name, "key") != 0 && strcmp(name, "groups") != 0 &&
		    strcmp(name, "report") != 0 && strcmp(name, "require_sync") != 0 &&
		    strcmp(name, "status") != 0 && strcmp(name, "name") != 0)) {
		// Needs no debug level. A new key has to be added to the list above and given its own
		// branch, because the last else takes whatever is left to be the payload.
		line(LOG_ERR, "config.cpp", " ERROR: Unknown section/key %s/%s pair\n", section,
		     name);
		want.refused = true;
	} else if (strcmp(name, "address") == 0) {
		// An empty address means not yet given. The first value wins, whether it came from the
		// command line or an earlier line of the file, so a repeated key ends in the "Overriding"
		// message. The other keys follow the same pattern with their own unset value.
		if (now.address[0] == '\0') {
			// An address is cut, not refused: of 45 characters the first 39 are kept. The field is
			// zeroed first because same_settings() compares its full size, including the bytes
			// after the text.
			size_t n = strlen(value) < 39 ? strlen(value) : 39;
			memset(next.address, 0, sizeof next.address);
			memcpy(next.address, value, n);
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     ": Using multicast address from config file: %s\n",
				     next.address);
		} else {
			// Logged at debug level 0 too, unlike the "Using" message. The file's value is quoted
			// without being converted, so a bad value for a setting already given is not fatal.
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file multicast address %s with command "
			     "line supplied value %s\n",
			     value, now.address);
		}
	} else if (strcmp(name, "allow") == 0) {
		if (now.allow_count == 0) {
			uint32_t networks[16], masks[16];
			int n = 0;
			const char *why = ref_allow_list(value, networks, masks, &n);
			// The reference may find nothing wrong and still count no entries; a list that allows
			// nobody in particular is predicted as refused, since a count of 0 stands for unset.
			if (!why && n == 0)
				why = "empty";
			if (why) {
				bad_value(name, value, why,
					  "IPv4 addresses or address/prefix entries");
				return;
			}
			next.allow_count = n;
			for (int i = 0; i < n; i++)
				next.allow[i] = allow_entry{networks[i], masks[i]};
			// The text is kept as written for later messages, cut to the field's size if longer,
			// while the parsed entries above stay complete.
			snprintf(next.allow_text, sizeof next.allow_text, "%s", value);
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     ": Using allowed senders from config file: %s\n",
				     next.allow_text);
		} else {
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file allowed senders %s with command line "
			     "supplied value %s\n",
			     value, now.allow_text);
		}
	} else if (strcmp(name, "schedule") == 0) {
		// Negative means unset here, so "0" is out of range and fatal instead of a way to switch
		// the limit off.
		if (now.schedule_ms < 0) {
			int64_t v = 0;
			const char *why = ref_decimal(value, 1, 60000, &v);
			if (why) {
				bad_value(name, value, why, "1 to 60000");
				return;
			}
			next.schedule_ms = static_cast<int32_t>(v);
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     ": Using schedule limit from config file: %d ms\n",
				     next.schedule_ms);
		} else {
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file schedule limit %s with command line "
			     "supplied value %d\n",
			     value, now.schedule_ms);
		}
	} else if (strcmp(name, "key") == 0) {
		if (now.key_file[0] == '\0') {
			// The path only: the file is read after the whole configuration.
			if (value[0] == '\0') {
				bad_value(name, value, "empty", "the path of a key file");
				return;
			}
			snprintf(next.key_file, sizeof next.key_file, "%s", value);
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     ": Using key file from config file: %s\n", next.key_file);
		} else {
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file key file %s with command line supplied "
			     "value %s\n",
			     value, now.key_file);
		}
	} else if (strcmp(name, "groups") == 0) {
		// A group equal to the payload is still kept at this point, since the payload may come
		// later in the file. check_groups_after_defaults() tests its removal.
		if (now.group_count == 0) {
			uint32_t cookies[8];
			int n = 0;
			const char *why = ref_cookie_list(value, cookies, &n);
			if (why) {
				bad_value(name, value, why,
					  "1 to 8 cookies: 0x hexadecimal, leading 0 octal, else "
					  "decimal, without a sign");
				return;
			}
			next.group_count = n;
			for (int i = 0; i < n; i++)
				next.groups[i] = cookies[i];
			snprintf(next.groups_text, sizeof next.groups_text, "%s", value);
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     ": Using groups from config file: %s\n", next.groups_text);
		} else {
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file groups %s with command line supplied "
			     "value %s\n",
			     value, now.groups_text);
		}
	} else if (strcmp(name, "report") == 0 || strcmp(name, "require_sync") == 0 ||
		   strcmp(name, "status") == 0) {
		// Tells the three keys apart by letters: 's' is status, and of the two starting with "re"
		// the third letter is 'p' in report and 'q' in require_sync. Another key in this branch
		// needs a new test.
		int32_t &field = name[0] == 's'                     ? next.status
				 : name[0] == 'r' && name[2] == 'p' ? next.report
								    : next.require_sync;
		// Three states: negative is unset, 0 is no and 1 is yes. An explicit no therefore also
		// blocks a later value.
		if (field >= 0) {
			line(LOG_INFO, "config_values.cpp",
			     " INFO: Overriding config file %s %s with command line supplied value "
			     "%s\n",
			     name, value, field ? "yes" : "no");
			return;
		}
		// The match is exact, so "Yes", "1" and "true" are all fatal.
		if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0) {
			bad_value(name, value, "neither yes nor no", "yes or no");
			return;
		}
		field = value[0] == 'y' ? 1 : 0;
		if (debug > 0)
			line(LOG_INFO, "config_values.cpp", ": Using %s from config file: %s\n",
			     name, value);
	} else if (strcmp(name, "name") == 0) {
		if (now.name[0] == '\0') {
			const char *expected = "1 to 32 characters from 0x20 to 0x7E";
			const size_t length = strlen(value);
			bool printable = true;
			// The cast makes bytes from 0x80 up compare alike whether char is signed or not. A
			// letter in UTF-8 with such bytes is refused.
			for (const char *p = value; *p; p++)
				printable = printable && static_cast<unsigned char>(*p) >= 0x20 &&
					    static_cast<unsigned char>(*p) <= 0x7E;
			// The order of the reasons is part of the prediction: 33 characters with a tab among
			// them are "too long", not "not printable ASCII".
			if (length == 0 || length > 32 || !printable) {
				bad_value(name, value,
					  length == 0   ? "empty"
					  : length > 32 ? "too long"
							: "not printable ASCII",
					  expected);
				return;
			}
			// The extra byte is the terminator, which the strcmp in same_settings() relies on.
			memcpy(next.name, value, length + 1);
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     ": Using board name from config file: %s\n", next.name);
		} else {
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file board name %s with command line "
			     "supplied value %s\n",
			     value, now.name);
		}
	} else if (strcmp(name, "chip") == 0 || strcmp(name, "line") == 0) {
		const bool chip = name[0] == 'c';
		char *field = chip ? next.chip : next.line;
		const char *what = chip ? "GPIO chip" : "GPIO line";
		const char *expected =
			chip ? "a path, device name or label of at most 39 characters"
			     : "an offset from 0 to 65535 or a line name";
		if ((chip ? now.chip : now.line)[0] == '\0') {
			// Never cut: a shortened name could match another.
			if (strlen(value) > 39) {
				bad_value(name, value, "too long", expected);
				return;
			}
			// The length test above leaves at most 39 characters, so the 40 bytes hold them with
			// the terminator and nothing is cut.
			snprintf(field, 40, "%s", value);
			// A line made of digits alone is an offset and must fit the range: "70000" is fatal,
			// while "GPIO17" and "-1" pass as names. An empty value is not digits either; it is
			// accepted and leaves the setting unset. For a chip the digits do not matter.
			bool digits = value[0] != '\0';
			for (const char *p = value; *p; p++)
				digits = digits && *p >= '0' && *p <= '9';
			int64_t v = 0;
			const char *why =
				digits && !chip ? ref_decimal(value, 0, 65535, &v) : nullptr;
			if (why) {
				bad_value(name, value, why, expected);
				return;
			}
			if (debug > 0)
				line(LOG_INFO, "config.cpp", ": Using %s from config file: %s\n",
				     what, field);
		} else {
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file %s %s with command line supplied value "
			     "%s\n",
			     what, value, chip ? now.chip : now.line);
		}
	} else if (strcmp(name, "port") == 0 || strcmp(name, "gpio") == 0) {
		const bool port = name[0] == 'p';
		// Refers to the copy, which still equals the current setting here, so the same reference
		// serves the unset test, the new value and the "Overriding" message.
		int32_t &field = port ? next.port : next.gpio;
		if (field < 0) {
			int64_t v = 0;
			// Pin 0 is valid but port 0 is not, hence the two lower bounds.
			const char *why = ref_decimal(value, port ? 1 : 0, 65535, &v);
			if (why) {
				bad_value(name, value, why, port ? "1 to 65535" : "0 to 65535");
				return;
			}
			field = static_cast<int32_t>(v);
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     port ? ": Using multicast port from config file: %d\n"
					  : ": Using gpio pin from config file: %d\n",
				     field);
		} else {
			line(LOG_INFO, "config.cpp",
			     port ? " INFO: Overriding config file multicast port %s with command "
				    "line supplied value %d\n"
				  : " INFO: Overriding config file gpio pin %s with command line "
				    "supplied value %d\n",
			     value, field);
		}
	} else {
		// What remains is the payload, as unknown names were refused above. Negative is unset, so
		// a cookie of 0 counts as given.
		if (now.payload < 0) {
			uint32_t v = 0;
			const char *why = ref_cookie(value, &v);
			if (why) {
				bad_value(name, value, why, "0 to 0xFFFFFFFF without a sign");
				return;
			}
			next.payload = v;
			// The source is recorded with the value, and same_settings() compares both.
			next.payload_from = payload_file;
			if (debug > 0)
				line(LOG_INFO, "config.cpp",
				     ": Using payload from config file: 0x%X\n", v);
		} else {
			line(LOG_INFO, "config.cpp",
			     " INFO: Overriding config file payload value %s with command line "
			     "supplied value 0x%X\n",
			     value, static_cast<unsigned>(now.payload & 0xFFFFFFFF));
		}
	}
}

bool same_settings(const kelvaro_config &a, const kelvaro_config &b)
{
	// The counts are compared before the arrays, so the sizes taken from a hold for b as well.
	// Entries past the count are left out, since they carry no meaning.
	return a.debug_level == b.debug_level && a.test_mode == b.test_mode &&
	       a.daemonize == b.daemonize && a.gpio == b.gpio && a.port == b.port &&
	       a.payload == b.payload && memcmp(a.address, b.address, sizeof a.address) == 0 &&
	       a.allow_count == b.allow_count &&
	       memcmp(a.allow, b.allow, sizeof a.allow[0] * static_cast<size_t>(a.allow_count)) ==
		       0 &&
	       strcmp(a.allow_text, b.allow_text) == 0 && a.schedule_ms == b.schedule_ms &&
	       strcmp(a.chip, b.chip) == 0 && strcmp(a.line, b.line) == 0 &&
	       strcmp(a.key_file, b.key_file) == 0 && a.group_count == b.group_count &&
	       memcmp(a.groups, b.groups,
		      sizeof a.groups[0] * static_cast<size_t>(a.group_count)) == 0 &&
	       strcmp(a.groups_text, b.groups_text) == 0 && a.report == b.report &&
	       a.require_sync == b.require_sync && a.status == b.status &&
	       a.payload_from == b.payload_from && strcmp(a.name, b.name) == 0;
}

void check_records(const char *entry)
{
	// Comes before the loose test, so a lost record is a failure for a host key too.
	if (records_overflowed)
		fail("%s: a record did not fit", entry);
	if (want.loose)
		return;
	// Must precede the loop, which uses the index of a real record for the predicted ones.
	if (record_count != want.count)
		fail("%s: %zu records, expected %zu", entry, record_count, want.count);
	for (size_t i = 0; i < record_count; i++) {
		// Null when the prefix is missing or names another source file; the test below checks that
		// before strcmp gets the pointer.
		const char *text = after_prefix(records[i].text, want.file[i]);
		if (records[i].priority != want.priority[i] || !text ||
		    strcmp(text, want.text[i]) != 0)
			fail("%s: record <%d> \"%s\", expected <%d> [%s|..]\"%s\"", entry,
			     records[i].priority, records[i].text, want.priority[i], want.file[i],
			     want.text[i]);
	}
}

// The entry being handled, for failure messages. It outlives the jump out of the handler, and a
// long entry is cut here without affecting the comparison.
char entry[1024];

// The groups as the file gave them were checked entry by entry; the
// defaults then drop a group equal to the payload, keeping the order.
void check_groups_after_defaults()
{
	// Copied first because apply_defaults() changes the settings in place and the expectation
	// needs the earlier ones.
	const kelvaro_config before = kelvaroconfig;
	reset_records();
	apply_defaults();
	const auto payload =
		static_cast<uint32_t>(before.payload < 0 ? 0x44DB7852 : before.payload);
	// With payload 5, the groups 7, 5, 9 become 7, 9. Repeated groups other than the payload are
	// kept.
	uint32_t expected[8];
	int count = 0;
	for (int i = 0; i < before.group_count; i++)
		if (before.groups[i] != payload)
			expected[count++] = before.groups[i];
	if (kelvaroconfig.group_count != count)
		fail("after the defaults: %d groups, expected %d", kelvaroconfig.group_count,
		     count);
	for (int i = 0; i < count; i++)
		if (kelvaroconfig.groups[i] != expected[i])
			fail("after the defaults: group %d is 0x%X, expected 0x%X", i,
			     kelvaroconfig.groups[i], expected[i]);
	// After the defaults unset and no are the same: -1 and 0 both have to end as 0, and 1 stays 1.
	if (kelvaroconfig.report != (before.report == 1) ||
	    kelvaroconfig.require_sync != (before.require_sync == 1) ||
	    kelvaroconfig.status != (before.status == 1))
		fail("after the defaults: report %d require_sync %d", kelvaroconfig.report,
		     kelvaroconfig.require_sync);
}

int checked_handler(void *user, const char *section, const char *name, const char *value)
{
	if (user != &kelvaroconfig)
		fail("the handler got another record");
	snprintf(entry, sizeof entry, "[%s] %s = \"%s\"", section, name, value);
	// Has to run before the handler, which changes the very settings the prediction starts from.
	// The records are reset in between so that they belong to this entry alone.
	predict(kelvaroconfig, section, name, value);
	reset_records();
	// A value refused through exitif jumps from inside this call to the setjmp in the target, and
	// the checks below are skipped.
	int accepted = file_parse_handler(user, section, name, value);
	// Back here only when the handler did not take the fatal path.
	if (want.fatal)
		fail("%s: accepted a value that does not convert", entry);
	check_records(entry);
	if (want.loose) {
		// Works on a copy so that taking over the predicted debug level does not alter the real
		// settings.
		kelvaro_config known = kelvaroconfig;
		// Only the settings of the reference are compared.
		known.debug_level = want.after.debug_level;
		if (!same_settings(known, want.after))
			fail("%s: changed a setting it does not name", entry);
		return accepted;
	}
	// An unknown section or key is the one case predicted to return 0; an overridden value still
	// returns 1.
	if (accepted != (want.refused ? 0 : 1))
		fail("%s: returned %d", entry, accepted);
	if (!same_settings(kelvaroconfig, want.after))
		fail("%s: settings differ (address \"%s\" port %d payload %lld gpio %d)", entry,
		     kelvaroconfig.address, kelvaroconfig.port,
		     static_cast<long long>(kelvaroconfig.payload), kelvaroconfig.gpio);
	return accepted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	if (size == 0)
		return 0;
	static char text[16384];
	// Stops at the first zero byte but does not read past the input, even when it consists of byte
	// 0 alone.
	size_t len = strnlen(reinterpret_cast<const char *>(input + 1), size - 1);
	// Leaves room for the terminator. Returning -1 tells libFuzzer not to add the input to the
	// corpus.
	if (len >= sizeof text)
		return -1;
	memcpy(text, input + 1, len);
	text[len] = '\0';

	// The settings are global and survive from one input to the next, so they are reset before the
	// command line values go in.
	set_start_values();
	// Byte 0x0D, for example, gives debug level 1 with the address and port already set, and the
	// payload left to the file.
	kelvaroconfig.debug_level = input[0] & 3;
	if (input[0] & 4)
		strncpy0(kelvaroconfig.address, "224.9.9.9", sizeof kelvaroconfig.address);
	if (input[0] & 8)
		kelvaroconfig.port = 4242;
	if (input[0] & 16)
		kelvaroconfig.payload = 0x12345678;

	// Keeps a failure before the first entry from naming one of the previous input.
	entry[0] = '\0';
	fatal_jump = &stop;
	// Zero on the direct call; the jump from exitif returns here a second time with another value
	// and continues after this block.
	if (setjmp(stop) == 0) {
		ini_parse_string(text, checked_handler, &kelvaroconfig);
		// Disarmed before the defaults are applied: they have no reason to end the daemon, so a
		// fatal error there aborts and is reported as a crash.
		fatal_jump = nullptr;
		check_groups_after_defaults();
		return 0;
	}
	// The daemon would end here with status 255.
	fatal_jump = nullptr;
	// A host key may be refused on this machine, so neither the message nor the records are
	// predicted.
	if (want.loose)
		return 0;
	if (!want.fatal)
		fail("%s: fatal error \"%s\" for a value that converts", entry, fatal_message);
	// The error must also have been logged, and nothing besides it.
	check_records(entry);
	// exitif gets the logged text without its prefix and newline.
	char expected[1024];
	// " ERROR: Invalid port ...\n" becomes "Invalid port ...": the start is skipped here and the
	// newline is dropped below.
	snprintf(expected, sizeof expected, "%s", want.text[0] + strlen(" ERROR: "));
	expected[strlen(expected) - 1] = '\0';
	if (strcmp(fatal_message, expected) != 0)
		fail("%s: exitif with \"%s\", expected \"%s\"", entry, fatal_message, expected);
	return 0;
}
