/*
 * Makes sure the configured account exists: it finds the collection, looks for the e-mail address
 * there, and saves a new record only when that lookup gives nothing.
 */
#include "console/superuser.h"

namespace console {

core::Error EnsureBootstrapSuperuser(recordstore::Store& store, const config::AdminConfig& cfg) {
  if (cfg.Email.empty()) return {};
  auto collection = store.FindCollectionByNameOrId("_superusers");
  if (!collection) return collection.error();
  if (store.FindAuthRecordByEmail(*collection, cfg.Email)) return {};
  auto record = store.NewRecord(*collection);
  record.Set("email", cfg.Email);
  record.Set("password", cfg.Password);
  return store.Save(record);
}

}  // namespace console
