// The embedded record store: one SQLite database in a data directory, holding
// the console's auth collection "_superusers".
//
//   recordstore::Store rb({.dataDir = "rb_data"});
//   rb.OnBootstrap([](recordstore::BootstrapEvent& e) { return e.Next(); });
//   if (auto err = rb.Bootstrap()) ...
//
// Creating a store touches nothing on disk; Bootstrap opens (or creates) the
// directory and database and applies the store's own schema migrations. All
// record operations are safe to call from many threads at once.
//
// Accounts: an e-mail address is looked up, and kept unique, ignoring ASCII
// letter case only ("Admin@Example.com" finds "admin@example.com"; other
// characters compare as bytes). Passwords are 8 to 1024 bytes, stored only as
// argon2id hashes (libsodium, interactive limits: about 64 MiB and tens of
// milliseconds each). Hashing is bounded store-wide to
// Options::maxConcurrentHashes at once, so a burst of logins cannot exhaust
// memory.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace recordstore {

// The longest password Save accepts, in bytes.
inline constexpr size_t kMaxPasswordBytes = 1024;

struct Options {
  std::string dataDir = "rb_data";  // holds data.db and its WAL files
  bool hideStartBanner = true;      // false: one INFO line once bootstrapped
  bool dev = false;                 // true: one INFO line per applied migration
  size_t maxConcurrentHashes = 2;   // password hashes computed or checked at once
  // For tests: called inside that bound right before each hash is computed
  // or checked.
  std::function<void()> onHash = nullptr;
};

// "sql: no rows in result set": a lookup found nothing.
const core::Error& ErrNoRows();
// A record operation on a store that is not bootstrapped.
const core::Error& ErrNotBootstrapped();

// Field-by-field rejection of a record by Save; the error text lists the
// same messages as "field: message" joined by "; ".
struct ValidationErrors : core::ErrorDetail {
  std::map<std::string, std::string> Fields;
};

// An engine failure; Code is SQLite's extended result code.
struct SQLiteError : core::ErrorDetail {
  explicit SQLiteError(int c) : Code(c) {}
  int Code;
};

struct Collection {
  std::string Id;
  std::string Name;
  std::string Type;  // "auth"
  std::string Created;
  std::string Updated;
};

// One record of an auth collection. Fields: "id", "email", "password" (write
// only: setting it keeps the plain text until Save hashes it), "tokenKey",
// "created", "updated". The store manages "tokenKey", "created" and "updated".
class Record {
 public:
  Record(const Record& other);
  Record& operator=(const Record& other);
  Record(Record&& other) noexcept;
  Record& operator=(Record&& other) noexcept;
  ~Record();

  const Collection& GetCollection() const { return collection_; }
  std::string Id() const { return GetString("id"); }
  // The field's text, "" when unset; "password" always reads "".
  std::string GetString(std::string_view field) const;
  void Set(std::string_view field, std::string value);
  bool IsNew() const { return isNew_; }

 private:
  friend class Store;
  explicit Record(Collection c) : collection_(std::move(c)) {}
  void wipePlainPassword();

  Collection collection_;
  std::map<std::string, std::string, std::less<>> fields_;
  std::string persistedId_;
  std::string passwordHash_;
  std::string plainPassword_;
  bool hasPlainPassword_ = false;
  bool isNew_ = true;
};

class Store;

// Passed along the bootstrap chain. Next runs the remaining handlers and
// finally the store's own bootstrap, once; later calls return the same result.
class BootstrapEvent {
 public:
  Store& App() const { return store_; }
  core::Error Next();

 private:
  friend class Store;
  BootstrapEvent(Store& s, std::function<core::Error()> next) : store_(s), next_(std::move(next)) {}
  Store& store_;
  std::function<core::Error()> next_;
  bool ran_ = false;
  core::Error result_;
};

using BootstrapHandler = std::function<core::Error(BootstrapEvent&)>;
using AppMigration = std::function<core::Error(Store&)>;

class Store {
 public:
  explicit Store(Options opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const Options& GetOptions() const { return opts_; }

  // Handlers run in the order attached; each decides when to call Next.
  void OnBootstrap(BootstrapHandler handler);
  // Runs the handler chain. When it fails, whatever it opened is closed again.
  core::Error Bootstrap();
  bool IsBootstrapped() const { return bootstrapped_.load(std::memory_order_acquire); }
  // Closes what Bootstrap opened; harmless when there is nothing open.
  void ResetBootstrapState();

  // Application migrations run in the order added, each once per database,
  // recorded by name. Names must be non-empty and unique.
  core::Error AddAppMigration(std::string name, AppMigration fn);
  // Applies the pending ones, each in its own transaction, stopping at the
  // first failure (which stays pending). Meant for start-up, before the store
  // is shared: writes by other threads while a migration runs join its
  // transaction.
  core::Error RunAppMigrations();

  // Runs statements from code for migrations; values only as bound
  // parameters (?1, ?2, ...).
  core::Error Exec(std::string_view sql, const std::vector<std::string>& args = {});

  // Matches the identifier exactly or the name ignoring ASCII letter case.
  core::Result<Collection> FindCollectionByNameOrId(std::string_view nameOrId);
  // E-mail addresses match ignoring ASCII letter case.
  core::Result<Record> FindAuthRecordByEmail(std::string_view collectionNameOrId, std::string_view email);
  core::Result<Record> FindAuthRecordByEmail(const Collection& collection, std::string_view email);
  core::Result<Record> FindRecordById(std::string_view collectionNameOrId, std::string_view id);

  Record NewRecord(const Collection& collection) const { return Record(collection); }
  // Validates, hashes a newly set password and inserts or updates the record.
  core::Error Save(Record& record);
  core::Error Delete(const Record& record);
  // True only when `plain` matches the record's stored password hash. Waits
  // for a free hashing slot; false when `ctx` ends first.
  bool ValidatePassword(const Record& record, std::string_view plain, const core::Context& ctx = {}) const;
  // The same work as ValidatePassword, against a hash made at Bootstrap from
  // a random password: a login for an unknown address costs what one for a
  // known address costs. Always false.
  bool ValidateDummyPassword(std::string_view plain, const core::Context& ctx = {}) const;

 private:
  struct Migration {
    std::string name;
    std::function<core::Error()> run;
  };

  core::Error coreBootstrap();
  core::Error runChain(size_t index, const std::vector<BootstrapHandler>& handlers);
  core::Error runMigrations(const std::vector<Migration>& list);
  void closeLocked() REQUIRES(mu_);
  core::Result<Collection> collectionLocked(std::string_view nameOrId) REQUIRES(mu_);
  core::Result<Record> findRecordLocked(const Collection& c, std::string_view column, std::string_view value)
      REQUIRES(mu_);

  // A counting semaphore over password hashing; waiters give up when their
  // context ends.
  class HashSlots {
   public:
    explicit HashSlots(size_t n) : free_(n == 0 ? 1 : n) {}
    bool Acquire(const core::Context& ctx);
    void Release();

   private:
    core::Mutex mu_;
    core::CondVar cv_;
    size_t free_ GUARDED_BY(mu_);
  };
  // Runs `hash` inside a slot; false when no slot was had before ctx ended.
  bool withHashSlot(const core::Context& ctx, const std::function<void()>& hash) const;
  core::Error ensureDummyHash();

  const Options opts_;

  core::Mutex hooksMu_;
  std::vector<BootstrapHandler> handlers_ GUARDED_BY(hooksMu_);
  std::vector<std::pair<std::string, AppMigration>> appMigrations_ GUARDED_BY(hooksMu_);

  core::Mutex migrateMu_;  // one migration run at a time; guards no data

  mutable core::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  std::vector<Collection> collections_ GUARDED_BY(mu_);
  std::atomic<bool> bootstrapped_{false};

  mutable HashSlots hashSlots_;
  mutable core::Mutex dummyMu_;
  std::string dummyHash_ GUARDED_BY(dummyMu_);
};

}  // namespace recordstore
