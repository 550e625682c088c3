// Authenticated triggers: the key, read once at start-up, and the table of
// accepted tags that keeps a captured trigger from firing twice.
#include "auth.h"

#include <cstring>

#include "lifecycle.h"
#include "log.h"
#include "settings.h"

namespace {

// The raw key is wiped as soon as the context holds it; the context stands
// for the key from then on and is wiped at exit.
trigger_auth auth;
bool loaded;

} // namespace

void load_key()
{
	if (kelvaroconfig.key_file[0] == '\0')
		return;
	uint8_t key[key_size];
	const char *why = read_key_file(kelvaroconfig.key_file, key);
	if (why) {
		log_error("Unable to use key file %s: %s\n", kelvaroconfig.key_file, why);
		exitif(1, "Unable to use key file %s: %s", kelvaroconfig.key_file, why);
	}
	hmac_sha256_set_key(&auth.keyed, sizeof key, key);
	explicit_bzero(key, sizeof key);
	loaded = true;
}

trigger_auth *key_state()
{
	return loaded ? &auth : nullptr;
}

void wipe_key()
{
	if (!loaded)
		return;
	explicit_bzero(&auth, sizeof auth);
	loaded = false;
}

bool tag_seen(tag_table *table, const uint8_t *tag, int64_t now, int64_t mono_now)
{
	bool seen = false;
	for (size_t i = 0; i < table->count;) {
		if (table->expiry[i] < now && table->mono_expiry[i] <= mono_now) {
			// The last entry takes its place; order does not matter.
			table->count--;
			memcpy(table->tag[i], table->tag[table->count], tag_size);
			table->expiry[i] = table->expiry[table->count];
			table->mono_expiry[i] = table->mono_expiry[table->count];
			continue;
		}
		if (memcmp(table->tag[i], tag, tag_size) == 0)
			seen = true;
		i++;
	}
	return seen;
}

bool tag_record(tag_table *table, const uint8_t *tag, int64_t expiry, int64_t mono_expiry)
{
	if (table->count >= max_tags)
		return false;
	memcpy(table->tag[table->count], tag, tag_size);
	table->mono_expiry[table->count] = mono_expiry;
	table->expiry[table->count++] = expiry;
	return true;
}
