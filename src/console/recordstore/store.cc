/*
 * Keeps login accounts in a SQLite database: each record has an email, an Argon2id password hash
 * and a random token key. Bootstrap runs the registered handlers around the core step, which
 * checks the data directory, opens the database, applies the store's own migrations and only then
 * publishes the connection; before that, lookups and writes fail with ErrNotBootstrapped. All
 * later work shares that one connection under mu_, and functions ending in Locked expect the
 * caller to hold it. Password hashing is slow, so it runs outside mu_ and is bounded by a fixed
 * number of slots. Application migrations run separately, after Bootstrap, through
 * RunAppMigrations.
 */
#include "console/recordstore/store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "core/log.h"
#include "core/scope.h"
#include "core/text.h"
#include "core/timetext.h"

namespace recordstore {

namespace {

constexpr std::string_view kDatabaseFile = "data.db";
// How long SQLite keeps trying while another connection holds a lock before a statement fails as
// busy.
constexpr int kBusyTimeoutMs = 10000;
// newId and validId both rely on this length, so generated ids pass the check made on ids chosen
// by a caller.
constexpr size_t kIdLength = 15;
constexpr size_t kTokenKeyLength = 50;
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxEmail = 254;

// The field names Save accepts; any other name in a record is reported as unknown. The transparent
// comparator allows lookups by string_view without making a string.
const std::set<std::string, std::less<>>& authFields() {
  static const std::set<std::string, std::less<>> f = {"id", "email", "password", "tokenKey", "created", "updated"};
  return f;
}

// Record::Set silently ignores these fields. "id" is not among them, because a caller may choose
// the id of a new record.
bool storeManaged(std::string_view field) { return field == "tokenKey" || field == "created" || field == "updated"; }

std::string now() { return core::FormatRFC3339(core::Time::Now()); }

// randombytes_uniform draws without the bias that a plain remainder would give when the alphabet's
// size is not a power of two. The alphabet must not be empty.
std::string randomText(size_t n, std::string_view alphabet) {
  std::string out(n, '\0');
  for (auto& c : out) c = alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

std::string newId() { return randomText(kIdLength, "abcdefghijklmnopqrstuvwxyz0123456789"); }
// Fifty characters out of 62 give about 297 bits, so a collision with the UNIQUE tokenKey column
// is not a practical concern.
std::string newTokenKey() {
  return randomText(kTokenKeyLength, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

// The same shape newId produces. Save applies it only to new records; the id of a stored one may
// not change at all.
bool validId(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Collection names become table names, which cannot be bound; only plain
// identifiers are ever accepted as collections.
bool safeIdentifier(std::string_view s) {
  // A digit is refused in first place only: "_superusers" and "a1" pass, "1a" does not. Quotes,
  // spaces and dots never pass, which quoteIdent depends on.
  if (s.empty() || s.size() > 64) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Does not double quotes inside the name, so it may only be given names that passed
// safeIdentifier.
std::string quoteIdent(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Checks the shape and nothing more: one '@' with something on both sides. "a@b" passes; "@b",
// "a@" and "a@b@c" do not.
bool plausibleEmail(std::string_view e) {
  if (e.size() > kMaxEmail) return false;
  size_t at = e.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == e.size()) return false;
  if (e.find('@', at + 1) != std::string_view::npos) return false;
  // The unsigned type matters: where char is signed, the bytes of a UTF-8 letter would be negative
  // and be refused as control characters.
  for (unsigned char c : e) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Must be called right after the failing call, since the next call on the same connection may
// replace its code and message. The numeric code travels as the error's detail, so callers need
// not parse the text.
core::Error sqlErr(sqlite3* db, std::string_view what) {
  int code = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
  std::string msg(what);
  msg.append(": ").append(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  return core::Error::WithDetail(std::move(msg), std::make_shared<SQLiteError>(code));
}

// Owns one prepared statement and finalizes it on every path. It can be moved but not copied, as
// two owners would finalize it twice.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    // The old statement passes to the source object and is finalized by that object's destructor.
    std::swap(s_, o.s_);
    return *this;
  }
  // Finalizing a null pointer does nothing, so empty and moved-from objects need no test.
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Compiles only the first statement of the text; exec is the one that walks through several. The
// length is passed along, so the view needs no terminating zero.
core::Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return core::Fail(sqlErr(db, "prepare statement"));
  }
  return Stmt(s);
}

// Arguments beyond the statement's highest parameter are ignored, which lets exec offer one list
// to several statements. Parameters without an argument stay NULL. SQLite counts parameters from
// 1, hence i + 1.
core::Error bindArgs(sqlite3* db, const Stmt& st, const std::vector<std::string_view>& args) {
  int n = sqlite3_bind_parameter_count(st.get());
  for (int i = 0; i < n && i < static_cast<int>(args.size()); ++i) {
    if (sqlite3_bind_text(st.get(), i + 1, args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      return sqlErr(db, "bind parameter");
    }
  }
  return {};
}

// The text is fetched before its length, because the first call may convert the value and so
// change the byte count. NULL reads as an empty string; a zero byte within the text is kept.
std::string columnText(const Stmt& st, int col) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st.get(), col)));
}

// Runs every statement of `sql`, binding the same arguments to each.
core::Error exec(sqlite3* db, std::string_view sql, const std::vector<std::string_view>& args = {}) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK) {
      return sqlErr(db, "prepare statement");
    }
    Stmt st(raw);
    // Advanced before the test below, so that a piece holding no statement still moves the loop
    // forward.
    p = tail;
    if (!raw) continue;  // white space or a comment
    if (auto err = bindArgs(db, st, args)) return err;
    int rc;
    // Any rows are dropped, but the statement is stepped until it is done, since it may not have
    // taken full effect before that.
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    // Statements already run are not undone here; a caller that needs all or nothing opens a
    // transaction first.
    if (rc != SQLITE_DONE) return sqlErr(db, "execute statement");
  }
  return {};
}

// A one-text-column query; nullopt when it found no row.
core::Result<std::optional<std::string>> queryText(sqlite3* db, std::string_view sql,
                                                   const std::vector<std::string_view>& args) {
  auto st = prepare(db, sql);
  if (!st) return core::Fail(st.error());
  if (auto err = bindArgs(db, *st, args)) return core::Fail(err);
  int rc = sqlite3_step(st->get());
  // Only the first row is read. A row holding empty text gives an empty string, which callers can
  // tell from finding no row.
  if (rc == SQLITE_ROW) return std::optional<std::string>(columnText(*st, 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return core::Fail(sqlErr(db, "query"));
}

// The set holds the store's own names and the application's together, as both are recorded in the
// same table.
core::Result<std::set<std::string>> appliedMigrations(sqlite3* db) {
  auto st = prepare(db, "SELECT name FROM _migrations");
  if (!st) return core::Fail(st.error());
  std::set<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) out.insert(columnText(*st, 0));
  if (rc != SQLITE_DONE) return core::Fail(sqlErr(db, "read applied migrations"));
  return out;
}

// Called inside the migration's transaction, so a migration and its record are committed together
// or not at all.
core::Error recordMigration(sqlite3* db, std::string_view name) {
  std::string ts = now();
  return exec(db, "INSERT INTO _migrations (name, applied) VALUES (?1, ?2)", {name, ts});
}

// Run at every bootstrap, before the table is first read; IF NOT EXISTS makes repeats harmless.
constexpr std::string_view kMigrationsTable =
    "CREATE TABLE IF NOT EXISTS _migrations (name TEXT PRIMARY KEY NOT NULL, applied TEXT NOT NULL)";

// The store's own schema, in order. Names are recorded in _migrations beside
// the application's.
struct SystemMigration {
  // The key kept in _migrations: renaming a migration that was already applied would make it run
  // again.
  std::string_view name;
  // Runs within a transaction opened by coreBootstrap and must neither begin nor end one itself.
  core::Error (*up)(sqlite3*);
};

core::Error initSuperusers(sqlite3* db) {
  if (auto err = exec(db,
                      "CREATE TABLE _collections ("
                      " id TEXT PRIMARY KEY NOT NULL,"
                      " name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                      " type TEXT NOT NULL,"
                      " created TEXT NOT NULL,"
                      " updated TEXT NOT NULL);"
                      "CREATE TABLE _superusers ("
                      " id TEXT PRIMARY KEY NOT NULL,"
                      " email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
                      " password TEXT NOT NULL,"
                      " tokenKey TEXT NOT NULL UNIQUE,"
                      " created TEXT NOT NULL,"
                      " updated TEXT NOT NULL);")) {
    return err;
  }
  // The one timestamp is bound as ?2 and used for both created and updated, so the two are equal
  // at the start.
  std::string id = newId(), ts = now();
  return exec(db,
              "INSERT INTO _collections (id, name, type, created, updated) VALUES (?1, '_superusers', 'auth', ?2, ?2)",
              {id, ts});
}

// They run in this order. New ones belong at the end, because a later step may build on tables
// made by an earlier one.
constexpr SystemMigration kSystemMigrations[] = {
    {"_rb_1_init_superusers", initSuperusers},
};

// Keeps AddAppMigration from accepting a name of the store's own, which would already be recorded
// as applied and so never run.
bool isSystemMigration(std::string_view name) {
  for (const auto& m : kSystemMigrations) {
    if (m.name == name) return true;
  }
  return false;
}

core::Result<std::vector<Collection>> loadCollections(sqlite3* db) {
  auto st = prepare(db, "SELECT id, name, type, created, updated FROM _collections ORDER BY created, id");
  if (!st) return core::Fail(st.error());
  std::vector<Collection> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    Collection c{columnText(*st, 0), columnText(*st, 1), columnText(*st, 2), columnText(*st, 3), columnText(*st, 4)};
    // A collection with an unusable name is left out rather than failing the whole start; asking
    // for it by name later gives an error from collectionLocked.
    if (safeIdentifier(c.Name)) out.push_back(std::move(c));
  }
  if (rc != SQLITE_DONE) return core::Fail(sqlErr(db, "load collections"));
  return out;
}

// Creates every missing component of `dir` with mode 0700.
core::Error ensureDirectory(const std::string& dir) {
  auto fail = [&](int e) {
    return core::Error::New("create data directory " + core::Quote(dir) + ": " + std::strerror(e));
  };
  // Each round cuts the path at the next slash: "/var/lib/app" is tried as "/var", "/var/lib" and
  // then whole, when find returns npos and the loop ends. The search begins after the first
  // character, so a leading slash yields no empty part.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int e = errno;
    // An existing component is fine if it is a directory. stat follows links, so a link to a
    // directory is accepted and a plain file ends with ENOTDIR.
    if (e != EEXIST) return fail(e);
    struct stat sb {};
    if (::stat(part.c_str(), &sb) != 0) return fail(errno);
    if (!S_ISDIR(sb.st_mode)) return fail(ENOTDIR);
  }
  return {};
}

// The mask leaves at most four octal digits, so the result always fits the buffer; 0700 prints as
// "0700".
std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Password hashes live in the store: a directory of it that others may read
// or enter loses those bits, with a warning; one that is not ours to narrow
// (another owner) refuses the bootstrap. Missing is fine.
core::Error makePrivate(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return {};
    return core::Error::New("check permissions of " + core::Quote(path) + ": " + std::strerror(errno));
  }
  const mode_t was = sb.st_mode & 07777;
  // The mask 077 covers all group and other bits: 0700 passes untouched, 0750 does not.
  if ((was & 077) == 0) return {};
  // The sticky bit marks the shared case: 1777 is only reported, while 0777 is narrowed below.
  if (S_ISDIR(sb.st_mode) && (was & S_ISVTX)) {
    // A shared directory such as /tmp: narrowing it would lock others out,
    // and the files inside are private anyway.
    core::LogWarn("Recordbase data directory is shared", {{"path", path}, {"mode", octal(was)}});
    return {};
  }
  // Only the group and other bits go: 0755 becomes 0700, and a set-group-ID directory with 2750
  // becomes 2700.
  const mode_t now = was & ~mode_t{077};
  if (::chmod(path.c_str(), now) != 0) {
    return core::Error::New("narrow permissions of " + core::Quote(path) + " from " + octal(was) + ": " +
                            std::strerror(errno));
  }
  core::LogWarn("Recordbase permissions narrowed", {{"path", path}, {"from", octal(was)}, {"to", octal(now)}});
  return {};
}

// A file of the store (the database, its WAL and shared memory) must be a
// regular file of this process's own user, never a link: in a shared
// directory another user could plant a link, dangling or not, to a place of
// their choosing, or a file of their own, and so receive the superusers'
// password hashes. A file that others may read loses those bits, with a
// warning. Missing is fine. The checks and the narrowing are made on the
// file opened, not on its name.
core::Error checkDataFile(const std::string& path) {
  // O_NOFOLLOW makes a link in the last component fail with ELOOP. O_NONBLOCK keeps a FIFO under
  // this name from holding up the start until a writer appears, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return core::Error::New("database file " + core::Quote(path) + " is a symbolic link");
    return core::Error::New("check permissions of " + core::Quote(path) + ": " + std::strerror(errno));
  }
  core::ScopeExit closeFile([fd] { ::close(fd); });
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    return core::Error::New("check permissions of " + core::Quote(path) + ": " + std::strerror(errno));
  }
  if (!S_ISREG(sb.st_mode)) return core::Error::New("database file " + core::Quote(path) + " is not a regular file");
  // Ownership is tested before the mode, since bits alone say nothing about a file whose owner
  // could widen them again.
  if (sb.st_uid != ::geteuid()) {
    return core::Error::New("database file " + core::Quote(path) + " is owned by uid " + std::to_string(sb.st_uid) +
                            ", not by this process's uid " + std::to_string(::geteuid()));
  }
  const mode_t was = sb.st_mode & 07777;
  if ((was & 077) == 0) return {};
  const mode_t now = was & ~mode_t{077};
  // Works on the descriptor that fstat looked at, so a file renamed into this place meanwhile is
  // not the one changed.
  if (::fchmod(fd, now) != 0) {
    return core::Error::New("narrow permissions of " + core::Quote(path) + " from " + octal(was) + ": " +
                            std::strerror(errno));
  }
  core::LogWarn("Recordbase permissions narrowed", {{"path", path}, {"from", octal(was)}, {"to", octal(now)}});
  return {};
}

// Creates a file of the store 0600 before SQLite opens it, so that it is
// never readable by others, whatever the umask, and is this process's own
// from the start: in a shared directory no other user can then put a file of
// theirs in its place before SQLite opens it. One already there (made since
// it was checked) is checked as one left behind is.
core::Error createPrivateFile(const std::string& path) {
  // O_EXCL makes the call fail if anything has this name, even a dangling link, so success means
  // that this process made the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return checkDataFile(path);
    return core::Error::New("create database " + core::Quote(path) + ": " + std::strerror(errno));
  }
  ::close(fd);
  return {};
}

// Argon2id has no length limit of its own (unlike bcrypt's 72 bytes), so
// every byte of a long password counts.
core::Error hashPassword(std::string_view plain, std::string& out) {
  // Receives a self-contained text with the algorithm, its cost settings, the salt and the hash.
  // Raising the limits below therefore affects new hashes only; old ones are still checked with
  // the settings they carry.
  char buf[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(buf, plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return core::Error::New("hash password: out of memory");
  }
  out.assign(buf);
  return {};
}

// The hash is taken as a string because libsodium needs it zero-terminated. A damaged hash or a
// lack of memory also gives false, never an error.
bool verifyPassword(const std::string& hash, std::string_view plain) {
  return crypto_pwhash_str_verify(hash.c_str(), plain.data(), plain.size()) == 0;
}

core::Error notAuth(const Collection& c) {
  return core::Error::New("collection " + core::Quote(c.Name) + " is not an auth collection");
}

// The map puts the fields in name order, giving for example "email: cannot be blank; password:
// cannot be blank". The text is built before the map is moved into the detail.
core::Error validationError(std::map<std::string, std::string> fields) {
  std::string msg;
  for (const auto& [k, v] : fields) {
    if (!msg.empty()) msg += "; ";
    msg += k + ": " + v;
  }
  auto detail = std::make_shared<ValidationErrors>();
  detail->Fields = std::move(fields);
  return core::Error::WithDetail(std::move(msg), std::move(detail));
}

// sodium_init returns 1 when the library was already set up, so only a negative result is a
// failure. The outcome is remembered for the whole process and not tried again.
bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

const core::Error& ErrNoRows() {
  static const core::Error e = core::Error::New("sql: no rows in result set");
  return e;
}

const core::Error& ErrNotBootstrapped() {
  static const core::Error e = core::Error::New("record store is not bootstrapped");
  return e;
}

// ---- Record ----

Record::Record(const Record& o)
    : collection_(o.collection_),
      fields_(o.fields_),
      persistedId_(o.persistedId_),
      passwordHash_(o.passwordHash_),
      plainPassword_(o.plainPassword_),
      hasPlainPassword_(o.hasPlainPassword_),
      isNew_(o.isNew_) {}

Record& Record::operator=(const Record& o) {
  // Without this test the wipe below would erase the password about to be copied.
  if (this == &o) return *this;
  // Wiped before the assignment, which may free the old buffer or leave bytes of a longer password
  // behind the new one.
  wipePlainPassword();
  collection_ = o.collection_;
  fields_ = o.fields_;
  persistedId_ = o.persistedId_;
  passwordHash_ = o.passwordHash_;
  plainPassword_ = o.plainPassword_;
  hasPlainPassword_ = o.hasPlainPassword_;
  isNew_ = o.isNew_;
  return *this;
}

// A move wipes the source too: a moved-from short string keeps its bytes in
// the inline buffer.
Record::Record(Record&& o) noexcept
    : collection_(std::move(o.collection_)),
      fields_(std::move(o.fields_)),
      persistedId_(std::move(o.persistedId_)),
      passwordHash_(std::move(o.passwordHash_)),
      plainPassword_(std::move(o.plainPassword_)),
      hasPlainPassword_(o.hasPlainPassword_),
      isNew_(o.isNew_) {
  o.wipePlainPassword();
}

Record& Record::operator=(Record&& o) noexcept {
  if (this == &o) return *this;
  // The same rule as in copy assignment: the password held so far is cleared before its buffer can
  // be released or handed over.
  wipePlainPassword();
  collection_ = std::move(o.collection_);
  fields_ = std::move(o.fields_);
  persistedId_ = std::move(o.persistedId_);
  passwordHash_ = std::move(o.passwordHash_);
  plainPassword_ = std::move(o.plainPassword_);
  hasPlainPassword_ = o.hasPlainPassword_;
  isNew_ = o.isNew_;
  o.wipePlainPassword();
  return *this;
}

Record::~Record() { wipePlainPassword(); }

void Record::wipePlainPassword() {
  // Growing to the full capacity does not reallocate, and it brings bytes left behind the current
  // end into the range to be cleared.
  plainPassword_.resize(plainPassword_.capacity());
  // Unlike a plain memset before a buffer is dropped, this call is not removed by the optimiser.
  sodium_memzero(plainPassword_.data(), plainPassword_.size());
  plainPassword_.clear();
  hasPlainPassword_ = false;
}

std::string Record::GetString(std::string_view field) const {
  // A password cannot be read back, neither the plain text nor the hash. A field that is not set
  // reads as empty too.
  if (field == "password") return {};
  auto it = fields_.find(field);
  return it == fields_.end() ? std::string() : it->second;
}

void Record::Set(std::string_view field, std::string value) {
  if (field == "password") {
    // The old text is cleared first, as the move below may release its buffer unwiped.
    wipePlainPassword();
    plainPassword_ = std::move(value);
    // Set even for an empty value, so that Save reports a blank password instead of keeping the
    // old one.
    hasPlainPassword_ = true;
    return;
  }
  if (storeManaged(field)) return;
  // Names are not checked here; an unknown one is stored and makes Save fail later.
  fields_.insert_or_assign(std::string(field), std::move(value));
}

// ---- BootstrapEvent ----

core::Error BootstrapEvent::Next() {
  // Runs the rest of the chain once. Further calls return the first result, so a handler may call
  // it again without opening the database twice.
  if (!ran_) {
    // Marked before the call, so a nested Next made while the rest is running does not start it
    // again.
    ran_ = true;
    result_ = next_();
  }
  return result_;
}

// ---- Store ----

Store::Store(Options opts) : opts_(std::move(opts)), hashSlots_(opts_.maxConcurrentHashes) { (void)sodiumReady(); }

Store::~Store() { ResetBootstrapState(); }

// A handler added while Bootstrap is running takes part only in the next one, because Bootstrap
// works on a copy of the list.
void Store::OnBootstrap(BootstrapHandler handler) {
  core::MutexLock lk(hooksMu_);
  handlers_.push_back(std::move(handler));
}

// Handlers nest in the order they were added. With A and B the order is A up to its Next, B up to
// its Next, the core step, the rest of B, the rest of A. A handler that never calls Next keeps the
// later ones and the core step from running. The list is captured by reference and lives in
// Bootstrap until the chain ends.
core::Error Store::runChain(size_t index, const std::vector<BootstrapHandler>& handlers) {
  if (index == handlers.size()) return coreBootstrap();
  BootstrapEvent e(*this, [this, index, &handlers] { return runChain(index + 1, handlers); });
  // Caught at each level, so an outer handler sees an inner exception as an error returned by
  // Next.
  try {
    return handlers[index](e);
  } catch (const std::exception& ex) {
    return core::Error::New(std::string("bootstrap handler: ") + ex.what());
  } catch (...) {
    return core::Error::New("bootstrap handler: unknown exception");
  }
}

core::Error Store::Bootstrap() {
  std::vector<BootstrapHandler> handlers;
  {
    core::MutexLock lk(hooksMu_);
    // Copied so that the lock is free while handlers run; one that calls OnBootstrap or
    // AddAppMigration would otherwise block on hooksMu_.
    handlers = handlers_;
  }
  auto err = runChain(0, handlers);
  // A failed bootstrap leaves nothing half open for readiness to mistake.
  if (err) ResetBootstrapState();
  return err;
}

// The connection stays in a local owner until the last step, so every early return closes it and
// leaves the store's published state as it was.
core::Error Store::coreBootstrap() {
  if (!sodiumReady()) return core::Error::New("initialise libsodium");
  if (opts_.dataDir.empty()) return core::Error::New("data directory is required");
  // Made before the database opens, so that once lookups work a login with an unknown address
  // already has a hash to be checked against.
  if (auto err = ensureDummyHash()) return err;
  if (auto err = ensureDirectory(opts_.dataDir)) return err;

  std::string path = opts_.dataDir;
  if (path.back() != '/') path += '/';
  path += kDatabaseFile;

  // The directory and any files an earlier run left behind (side files too,
  // after a crash) are checked and narrowed before SQLite reads them.
  // A rollback journal is only ever checked: SQLite makes one only while it
  // turns a new database to WAL, but one planted before the start would be
  // played back into the database.
  if (auto err = makePrivate(opts_.dataDir)) return err;
  for (const std::string& p : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    if (auto err = checkDataFile(p)) return err;
  }
  // The WAL and shared memory files too, which SQLite would otherwise make
  // when it first needs them. An empty one is what SQLite starts from.
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    if (auto err = createPrivateFile(p)) return err;
  }
  // Nor does SQLite follow a link put in the database file's place since
  // (it never follows one for its side files).
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which is why every use of db_ has to
  // hold mu_.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite may hand back a handle even when opening failed. It is owned before rc is tested, so it
  // is closed and its message can still be read.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  const std::string what = "open database " + core::Quote(path);
  if (rc != SQLITE_OK) return sqlErr(db.get(), what);
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  auto mode = queryText(db.get(), "PRAGMA journal_mode = WAL", {});
  if (!mode) return core::Error::Wrap(what, mode.error());
  if (!*mode || core::ToLowerASCII(**mode) != "wal") {
    return core::Error::New(what + ": WAL journal mode refused");
  }
  // Foreign key checks belong to the connection and have to be turned on at each opening. With
  // WAL, NORMAL may lose the latest commits on a power failure but keeps the database consistent.
  if (auto err = exec(db.get(), "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;")) {
    return core::Error::Wrap(what, err);
  }
  if (auto err = exec(db.get(), kMigrationsTable)) return core::Error::Wrap("create migrations table", err);

  auto applied = appliedMigrations(db.get());
  if (!applied) return applied.error();
  for (const auto& m : kSystemMigrations) {
    if (applied->contains(std::string(m.name))) continue;
    const std::string mwhat = "apply system migration " + core::Quote(m.name);
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // halfway through the migration.
    if (auto err = exec(db.get(), "BEGIN IMMEDIATE")) return core::Error::Wrap(mwhat, err);
    // Each step runs only if the one before it succeeded, and a failed COMMIT leads to the
    // rollback as well. The rollback's own result is ignored so that the first error is the one
    // reported.
    auto err = m.up(db.get());
    if (!err) err = recordMigration(db.get(), m.name);
    if (!err) err = exec(db.get(), "COMMIT");
    if (err) {
      (void)exec(db.get(), "ROLLBACK");
      return core::Error::Wrap(mwhat, err);
    }
    if (opts_.dev) core::LogInfo("Recordbase migration applied", {{"migration", m.name}});
  }

  // Loaded after the migrations, so that collections they have just added are included.
  auto collections = loadCollections(db.get());
  if (!collections) return collections.error();

  {
    core::MutexLock lk(mu_);
    // Bootstrap may run again on an open store; the earlier connection is closed only now that the
    // new one is ready.
    closeLocked();
    db_ = db.release();
    collections_ = std::move(*collections);
    // Set last, when the connection and the collections are both in place.
    bootstrapped_.store(true, std::memory_order_release);
  }
  if (!opts_.hideStartBanner) core::LogInfo("Recordbase started", {{"data_dir", opts_.dataDir}});
  return {};
}

// Needs mu_ held. It may be called on a store that is already closed, where it only clears what is
// empty anyway.
void Store::closeLocked() {
  bootstrapped_.store(false, std::memory_order_release);
  collections_.clear();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Store::ResetBootstrapState() {
  core::MutexLock lk(mu_);
  closeLocked();
}

// Only adds to the list; nothing runs until RunAppMigrations is called. Names must be unique
// because they are the key by which a migration counts as applied.
core::Error Store::AddAppMigration(std::string name, AppMigration fn) {
  if (name.empty()) return core::Error::New("migration name is required");
  if (!fn) return core::Error::New("migration " + core::Quote(name) + " has no function");
  if (isSystemMigration(name)) return core::Error::New("duplicate migration " + core::Quote(name));
  core::MutexLock lk(hooksMu_);
  for (const auto& [n, _] : appMigrations_) {
    if (n == name) return core::Error::New("duplicate migration " + core::Quote(name));
  }
  appMigrations_.emplace_back(std::move(name), std::move(fn));
  return {};
}

// migrateMu_ is held to the end, so two calls never apply the same migration side by side. mu_ is
// taken only for short steps, because a migration works through Exec, which locks mu_ itself.
core::Error Store::RunAppMigrations() {
  core::MutexLock run(migrateMu_);
  std::vector<std::pair<std::string, AppMigration>> list;
  {
    core::MutexLock lk(hooksMu_);
    list = appMigrations_;
  }
  std::set<std::string> applied;
  {
    core::MutexLock lk(mu_);
    if (!db_) return ErrNotBootstrapped();
    auto a = appliedMigrations(db_);
    if (!a) return a.error();
    applied = std::move(*a);
  }
  for (const auto& [name, fn] : list) {
    // A migration applied in an earlier run is skipped by name, whatever its function does now.
    if (applied.contains(name)) continue;
    const std::string what = "apply migration " + core::Quote(name);
    if (auto err = Exec("BEGIN IMMEDIATE")) return core::Error::Wrap(what, err);
    core::Error err;
    // An exception is turned into an error so that the rollback below still runs and no
    // transaction stays open on the shared connection.
    try {
      err = fn(*this);
    } catch (const std::exception& ex) {
      err = core::Error::New(std::string("exception: ") + ex.what());
    } catch (...) {
      err = core::Error::New("unknown exception");
    }
    if (!err) {
      std::string ts = now();
      // Recorded before COMMIT, in the same transaction: after a failure neither the changes nor
      // the name remain, and the next run tries again.
      err = Exec("INSERT INTO _migrations (name, applied) VALUES (?1, ?2)", {name, ts});
    }
    if (!err) err = Exec("COMMIT");
    if (err) {
      (void)Exec("ROLLBACK");
      return core::Error::Wrap(what, err);
    }
    if (opts_.dev) core::LogInfo("Recordbase migration applied", {{"migration", name}});
  }
  return {};
}

// Runs every statement in the text with the same arguments and drops any rows. The views point
// into args, which outlives the call.
core::Error Store::Exec(std::string_view sql, const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  core::MutexLock lk(mu_);
  if (!db_) return ErrNotBootstrapped();
  return exec(db_, sql, views);
}

// Needs mu_ held. The loaded list answers first; the database is asked only for a collection added
// since, for instance by an application migration. The name column is NOCASE, so both ways ignore
// ASCII case alike.
core::Result<Collection> Store::collectionLocked(std::string_view nameOrId) {
  if (!db_) return core::Fail(ErrNotBootstrapped());
  for (const auto& c : collections_) {
    if (c.Id == nameOrId || core::EqualFoldASCII(c.Name, nameOrId)) return c;
  }
  auto st =
      prepare(db_, "SELECT id, name, type, created, updated FROM _collections WHERE id = ?1 OR name = ?1 LIMIT 1");
  if (!st) return core::Fail(st.error());
  if (auto err = bindArgs(db_, *st, {nameOrId})) return core::Fail(err);
  int rc = sqlite3_step(st->get());
  // A miss is not remembered, so a collection created later is found by the next call.
  if (rc == SQLITE_DONE) return core::Fail(ErrNoRows());
  if (rc != SQLITE_ROW) return core::Fail(sqlErr(db_, "find collection"));
  Collection c{columnText(*st, 0), columnText(*st, 1), columnText(*st, 2), columnText(*st, 3), columnText(*st, 4)};
  if (!safeIdentifier(c.Name))
    return core::Fail(core::Error::New("collection " + core::Quote(c.Name) + ": invalid name"));
  // Kept for later calls, and only after its name was accepted. The result is returned as a copy,
  // since a later push_back may move the elements of the list.
  collections_.push_back(c);
  return c;
}

core::Result<Collection> Store::FindCollectionByNameOrId(std::string_view nameOrId) {
  core::MutexLock lk(mu_);
  return collectionLocked(nameOrId);
}

// Needs mu_ held. Type and name are checked again because a Collection may come straight from a
// caller. The name goes into the SQL text, while the value is always bound.
core::Result<Record> Store::findRecordLocked(const Collection& c, std::string_view column, std::string_view value) {
  if (!db_) return core::Fail(ErrNotBootstrapped());
  if (c.Type != "auth") return core::Fail(notAuth(c));
  if (!safeIdentifier(c.Name))
    return core::Fail(core::Error::New("collection " + core::Quote(c.Name) + ": invalid name"));
  // `column` is one of this file's own literals, never outside input.
  std::string sql = "SELECT id, email, password, tokenKey, created, updated FROM " + quoteIdent(c.Name) + " WHERE " +
                    std::string(column) + " = ?1 LIMIT 1";
  auto st = prepare(db_, sql);
  if (!st) return core::Fail(st.error());
  if (auto err = bindArgs(db_, *st, {value})) return core::Fail(err);
  int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return core::Fail(ErrNoRows());
  if (rc != SQLITE_ROW) return core::Fail(sqlErr(db_, "find record"));
  Record r(c);
  r.fields_["id"] = columnText(*st, 0);
  r.fields_["email"] = columnText(*st, 1);
  r.passwordHash_ = columnText(*st, 2);
  r.fields_["tokenKey"] = columnText(*st, 3);
  r.fields_["created"] = columnText(*st, 4);
  r.fields_["updated"] = columnText(*st, 5);
  // Kept apart from the "id" field, which a caller can overwrite through Set. Save uses it to
  // notice a changed id and Delete to find the row.
  r.persistedId_ = r.fields_["id"];
  r.isNew_ = false;
  return r;
}

core::Result<Record> Store::FindAuthRecordByEmail(std::string_view collectionNameOrId, std::string_view email) {
  // Held across both steps, so the store cannot be closed between finding the collection and
  // reading the record.
  core::MutexLock lk(mu_);
  auto c = collectionLocked(collectionNameOrId);
  if (!c) return core::Fail(c.error());
  return findRecordLocked(*c, "email", email);
}

// Skips the collection lookup for a caller that already has one.
core::Result<Record> Store::FindAuthRecordByEmail(const Collection& collection, std::string_view email) {
  core::MutexLock lk(mu_);
  return findRecordLocked(collection, "email", email);
}

core::Result<Record> Store::FindRecordById(std::string_view collectionNameOrId, std::string_view id) {
  core::MutexLock lk(mu_);
  auto c = collectionLocked(collectionNameOrId);
  if (!c) return core::Fail(c.error());
  return findRecordLocked(*c, "id", id);
}

// Works in four steps: check all fields, hash without the lock, write under it, then bring r up to
// date. r changes only after the write succeeded, so after an error it still holds its password
// and can be corrected and saved again.
core::Error Store::Save(Record& r) {
  const Collection& c = r.collection_;
  if (c.Type != "auth") return notAuth(c);
  if (!safeIdentifier(c.Name)) return core::Error::New("collection " + core::Quote(c.Name) + ": invalid name");

  // Problems are collected per field rather than stopping at the first, so a form can show them
  // all at once.
  std::map<std::string, std::string> invalid;
  for (const auto& [k, _] : r.fields_) {
    if (!authFields().contains(k)) invalid[k] = "unknown field";
  }
  std::string id = r.GetString("id");
  if (r.isNew_) {
    if (!id.empty() && !validId(id)) invalid["id"] = "must be 15 lower-case letters or digits";
  } else if (id != r.persistedId_) {
    invalid["id"] = "cannot be changed";
  }
  const std::string email = r.GetString("email");
  if (email.empty()) {
    invalid["email"] = "cannot be blank";
  } else if (!plausibleEmail(email)) {
    invalid["email"] = "must be a valid email address";
  }
  // A new record needs a password even if none was set. A stored one is checked only when Set gave
  // it a new one; otherwise its hash is kept.
  if (r.hasPlainPassword_ || r.isNew_) {
    // Counts bytes and not letters: four letters of two bytes each make 8 and are enough.
    size_t n = r.plainPassword_.size();
    if (n == 0) {
      invalid["password"] = "cannot be blank";
    } else if (n < kMinPassword) {
      invalid["password"] = "must be at least 8 characters";
    } else if (n > kMaxPasswordBytes) {
      invalid["password"] = "must be at most " + std::to_string(kMaxPasswordBytes) + " characters";
    }
  }
  if (!invalid.empty()) return validationError(std::move(invalid));

  // Hashing is slow on purpose; it runs before taking the store's lock.
  std::string hash = r.passwordHash_;
  std::string tokenKey = r.GetString("tokenKey");
  if (r.hasPlainPassword_) {
    core::Error err;
    withHashSlot(core::Context(), [&] { err = hashPassword(r.plainPassword_, hash); });
    if (err) return err;
    tokenKey = newTokenKey();  // a new password invalidates tokens bound to the old key
  }
  // Reached with an empty key only when the password is unchanged and the stored key was empty;
  // otherwise the key is kept or was just replaced.
  if (tokenKey.empty()) tokenKey = newTokenKey();
  if (r.isNew_ && id.empty()) id = newId();
  const std::string ts = now();
  const std::string table = quoteIdent(c.Name);
  std::string created = r.isNew_ ? ts : r.GetString("created");

  core::MutexLock lk(mu_);
  if (!db_) return ErrNotBootstrapped();
  // Asked first so that a taken address comes back as a field error and not as a raw constraint
  // failure. Leaving out the record's own id lets it be saved with its address unchanged.
  auto taken = queryText(db_, "SELECT id FROM " + table + " WHERE email = ?1 AND id <> ?2 LIMIT 1", {email, id});
  if (!taken) return core::Error::Wrap("save record", taken.error());
  if (*taken) return validationError({{"email", "value must be unique"}});
  if (r.isNew_) {
    // A chosen id may already be in use, and this too is reported as a field error. The lock is
    // held from the check to the INSERT, so no other thread of this store can come between.
    auto dup = queryText(db_, "SELECT id FROM " + table + " WHERE id = ?1", {id});
    if (!dup) return core::Error::Wrap("save record", dup.error());
    if (*dup) return validationError({{"id", "value must be unique"}});
    if (auto err = exec(db_,
                        "INSERT INTO " + table +
                            " (id, email, password, tokenKey, created, updated) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                        {id, email, hash, tokenKey, ts})) {
      return core::Error::Wrap("save record", err);
    }
  } else {
    // Leaves created untouched and finds the row by its id, which was checked above to be the
    // stored one.
    if (auto err =
            exec(db_, "UPDATE " + table + " SET email = ?1, password = ?2, tokenKey = ?3, updated = ?4 WHERE id = ?5",
                 {email, hash, tokenKey, ts, id})) {
      return core::Error::Wrap("save record", err);
    }
    // No row changed means the record was deleted after it was loaded. The count belongs to the
    // UPDATE above because mu_ has been held since.
    if (sqlite3_changes(db_) == 0) return ErrNoRows();
  }

  r.fields_["id"] = id;
  r.fields_["tokenKey"] = tokenKey;
  r.fields_["created"] = created;
  r.fields_["updated"] = ts;
  r.persistedId_ = id;
  r.passwordHash_ = std::move(hash);
  r.isNew_ = false;
  // The hash is stored by now, so the plain text is no longer needed.
  r.wipePlainPassword();
  return {};
}

core::Error Store::Delete(const Record& r) {
  const Collection& c = r.collection_;
  if (c.Type != "auth") return notAuth(c);
  if (!safeIdentifier(c.Name)) return core::Error::New("collection " + core::Quote(c.Name) + ": invalid name");
  // A record that was never saved has no row to delete.
  if (r.isNew_) return ErrNoRows();
  core::MutexLock lk(mu_);
  if (!db_) return ErrNotBootstrapped();
  // Uses the id the row was loaded or saved with, so a changed "id" field cannot direct the
  // deletion to another record.
  if (auto err = exec(db_, "DELETE FROM " + quoteIdent(c.Name) + " WHERE id = ?1", {r.persistedId_})) {
    return core::Error::Wrap("delete record", err);
  }
  if (sqlite3_changes(db_) == 0) return ErrNoRows();
  return {};
}

// Compares with the hash carried by r, without reading the database, so a password changed since r
// was loaded is not noticed. The answer is also false when ctx ends before a slot is free.
bool Store::ValidatePassword(const Record& r, std::string_view plain, const core::Context& ctx) const {
  if (r.passwordHash_.empty() || !sodiumReady()) return false;
  bool ok = false;
  withHashSlot(ctx, [&] { ok = verifyPassword(r.passwordHash_, plain); });
  return ok;
}

// Spends the same hashing work and waits for the same slots as ValidatePassword, but always
// returns false.
bool Store::ValidateDummyPassword(std::string_view plain, const core::Context& ctx) const {
  std::string hash;
  {
    core::MutexLock lk(dummyMu_);
    // Copied so that dummyMu_ is not held during the slow check.
    hash = dummyHash_;
  }
  if (hash.empty() || !sodiumReady()) return false;  // not bootstrapped
  withHashSlot(ctx, [&] { (void)verifyPassword(hash, plain); });
  return false;
}

// The hash is made once and survives ResetBootstrapState, so later bootstraps skip the cost. It is
// computed without holding dummyMu_.
core::Error Store::ensureDummyHash() {
  {
    core::MutexLock lk(dummyMu_);
    if (!dummyHash_.empty()) return {};
  }
  // A password nobody knows; only the cost of checking against it matters.
  unsigned char secret[32];
  randombytes_buf(secret, sizeof secret);
  std::string hash;
  core::Error err;
  withHashSlot(core::Context(), [&] {
    err = hashPassword(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret), hash);
  });
  sodium_memzero(secret, sizeof secret);
  if (err) return err;
  core::MutexLock lk(dummyMu_);
  // Tested again because another thread may have stored one while this one was hashing; the first
  // stays.
  if (dummyHash_.empty()) dummyHash_ = std::move(hash);
  return {};
}

// Returns false without running `hash` when ctx ended before a slot was obtained, so callers set
// their result to the failing value beforehand.
bool Store::withHashSlot(const core::Context& ctx, const std::function<void()>& hash) const {
  if (!hashSlots_.Acquire(ctx)) return false;
  // Returns the slot even if the hook or the hash function throws; a lost slot would lower the
  // limit for good.
  core::ScopeExit release([this] { hashSlots_.Release(); });
  if (opts_.onHash) opts_.onHash();
  hash();
  return true;
}

bool Store::HashSlots::Acquire(const core::Context& ctx) {
  core::MutexLock lk(mu_);
  // Wakes for a free slot or for the end of ctx; the test below tells the two apart.
  core::WaitUntil(ctx, cv_, mu_, [this]() REQUIRES(mu_) { return free_ > 0; });
  if (ctx.Done()) {
    if (free_ > 0) cv_.NotifyOne();  // a wake-up meant for this waiter goes to the next
    return false;
  }
  // Reached only with mu_ held and free_ above zero, so the count never goes negative.
  --free_;
  return true;
}

void Store::HashSlots::Release() {
  {
    core::MutexLock lk(mu_);
    ++free_;
  }
  // Notified after the lock is released, so the woken thread can take it at once. One freed slot
  // serves one waiter, so waking a single one is enough.
  cv_.NotifyOne();
}

}  // namespace recordstore
