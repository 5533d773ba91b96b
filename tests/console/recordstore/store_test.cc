/*
 * Exercises recordstore::Store against real SQLite files in temporary directories, from bootstrap
 * and file permissions through migrations and superuser records to password hashing. Lifecycle and
 * Hashing tests build their own stores, because they vary the disk state or the options; StoreTest
 * hands its tests one that is already bootstrapped. Results are checked through the store's own
 * calls and also from outside, with stat and a separate read-only SQLite connection. A core::Error
 * converts to true when it holds an error, so ASSERT_FALSE on a call means that the call
 * succeeded, while a lookup result converts to true when something was found. Temporary
 * directories are declared before the stores inside them, so that a store is destroyed before its
 * files are removed.
 */
#include "console/recordstore/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"

namespace fs = std::filesystem;
using recordstore::Store;

namespace {

// Owns a fresh directory for one scope and deletes it with its contents at the end. Declare it
// ahead of whatever keeps files open in it, since destruction runs in reverse order.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string. The directory it makes has mode 0700, which matters to tests that switch to another
    // user.
    std::string tmpl = (fs::temp_directory_path() / "recordstore-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a failed cleanup
    // is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

// Reads one text value through a connection of its own, as another process would.
std::string queryOne(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out = "<error>";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        // The text belongs to the statement and is gone after finalize, so it is copied into out
        // here.
        auto* p = sqlite3_column_text(st, 0);
        out = p ? reinterpret_cast<const char*>(p) : "";
      } else if (rc == SQLITE_DONE) {
        out = "<none>";
      }
    }
    // Finalizing comes before closing, because sqlite3_close refuses a connection that still has
    // statements. After a failed prepare st is null, which finalize accepts.
    sqlite3_finalize(st);
  }
  // Runs after a failed open too, since SQLite usually hands out a handle even then and it must be
  // released.
  sqlite3_close(h);
  return out;
}

// Returns the raw bytes of a file, or an empty string if it cannot be opened.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the nine rwx bits only, so a sticky 01777 reads as 0777. A path that cannot be examined
// gives 0, which fails a comparison with 0600 or 0700. Links are followed.
unsigned modeOf(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 0777;
}

// Looks up the collection, fills a new record and saves it. The first error is passed on, so
// callers can check either for success or for a particular validation message.
core::Error addSuperuser(Store& s, const std::string& email, const std::string& password) {
  auto c = s.FindCollectionByNameOrId("_superusers");
  if (!c) return c.error();
  auto r = s.NewRecord(*c);
  r.Set("email", email);
  r.Set("password", password);
  return s.Save(r);
}

// Gives each test a store of its own, already bootstrapped in an empty directory. The member order
// matters: tmp must exist when the store's options are built, and must outlive the store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(store.Bootstrap()) << "bootstrap"; }
  TempDir tmp;
  Store store{{.dataDir = (tmp.path() / "rb_data").string()}};
};

TEST(Lifecycle, BootstrapCreatesPrivateDirectoryAndWALDatabase) {
  TempDir tmp;
  // Two levels are absent, so bootstrap has to create the parent as well, and the parent must come
  // out as private as the data directory.
  const fs::path dir = tmp.path() / "nested" / "rb_data";
  Store s({.dataDir = dir.string()});
  EXPECT_FALSE(fs::exists(tmp.path() / "nested")) << "creating the store must not touch the disk";
  EXPECT_FALSE(s.IsBootstrapped());

  ASSERT_FALSE(s.Bootstrap());
  EXPECT_TRUE(s.IsBootstrapped());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir.parent_path()), 0700u);
  const fs::path db = dir / "data.db";
  ASSERT_TRUE(fs::is_regular_file(db));
  EXPECT_EQ(modeOf(db), 0600u);
  // WAL mode is recorded in the database file itself, so a second connection can see it.
  EXPECT_EQ(queryOne(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(queryOne(db, "SELECT type FROM _collections WHERE name = '_superusers'"), "auth");
  // The one row is the built-in migration that sets up the superusers. Later tests count from this
  // baseline.
  EXPECT_EQ(queryOne(db, "SELECT count(*) FROM _migrations"), "1");

  auto byName = s.FindCollectionByNameOrId("_superusers");
  ASSERT_TRUE(byName) << byName.error().message();
  EXPECT_EQ(byName->Type, "auth");
  EXPECT_EQ(byName->Id.size(), 15u);
  // The same call takes a name or an id, so the id just found must lead back to the same
  // collection.
  auto byId = s.FindCollectionByNameOrId(byName->Id);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Name, "_superusers");
  // Collection names are matched without regard to case.
  EXPECT_TRUE(s.FindCollectionByNameOrId("_SUPERUSERS"));
  auto missing = s.FindCollectionByNameOrId("users");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(recordstore::ErrNoRows()));
}

// Sets the process umask for one scope.
class Umask {
 public:
  // umask returns the previous mask while setting the new one, so one call both applies m and
  // saves what the destructor restores.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Even with nothing masked, the directory, the database and SQLite's side
// files never carry group or other permission bits.
TEST(Lifecycle, FilesArePrivateUnderAnOpenUmask) {
  TempDir tmp;
  // Has to be in force before Bootstrap creates anything. With mask 0 the modes seen below come
  // from the store, not from the environment.
  Umask open(0);
  const fs::path dir = tmp.path() / "rb_data";
  Store s({.dataDir = dir.string()});
  ASSERT_FALSE(s.Bootstrap());
  // A write while the store stays open makes sure that the WAL and shared-memory files exist to be
  // examined.
  ASSERT_FALSE(addSuperuser(s, "admin@example.com", "password-1"));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "data.db"), 0600u);
  for (const char* side : {"data.db-wal", "data.db-shm"}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(fs::exists(dir / side));
    // Only the group and other bits are tested; the owner bits of the side files are left open
    // here.
    EXPECT_EQ(modeOf(dir / side) & 077, 0u);
  }
}

// A store left with loose modes (by hand, or by an older build) is narrowed
// on bootstrap, side files of a running connection included, with one
// warning per path.
TEST(Lifecycle, LooseModesOfAnExistingStoreAreNarrowed) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "rb_data";
  // This store stays open for the whole test, which keeps the side files on disk for the second
  // store to find.
  Store first({.dataDir = dir.string()});
  ASSERT_FALSE(first.Bootstrap());
  ASSERT_FALSE(addSuperuser(first, "admin@example.com", "password-1"));
  ASSERT_TRUE(fs::exists(dir / "data.db-wal"));
  fs::permissions(dir, fs::perms(0755));
  for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) fs::permissions(dir / f, fs::perms(0644));

  std::vector<std::string> lines;
  // The sink holds a reference to lines and is process-wide, so it is removed right after the
  // bootstrap, before an assertion can leave the test.
  core::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Store second({.dataDir = dir.string()});
  auto err = second.Bootstrap();
  core::SetLogSink({});
  ASSERT_FALSE(err) << err.message();
  // Narrowing must not cost data: the account written through the first store is readable through
  // the second.
  EXPECT_TRUE(second.FindAuthRecordByEmail("_superusers", "admin@example.com"));
  EXPECT_EQ(modeOf(dir), 0700u);
  for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) EXPECT_EQ(modeOf(dir / f), 0600u) << f;
  // One line for the directory and one for each of the three files. The directory comes first and
  // the database next, as the two checks on lines[0] and lines[1] require.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_NE(l.find(" WARN Recordbase permissions narrowed path="), std::string::npos) << l;
  EXPECT_NE(lines[0].find(" from=0755 to=0700"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("data.db from=0644 to=0600"), std::string::npos) << lines[1];

  // Private modes draw no warning.
  lines.clear();
  core::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Store third({.dataDir = dir.string()});
  err = third.Bootstrap();
  core::SetLogSink({});
  ASSERT_FALSE(err) << err.message();
  // lines.front() is evaluated only if the expectation fails, which is when there is a line to
  // show.
  EXPECT_TRUE(lines.empty()) << lines.front();

  // A shared directory (sticky, like /tmp) keeps its mode.
  third.ResetBootstrapState();
  // The leading 1 is the sticky bit. It is what separates this accepted directory from the plain
  // 0755 one that was narrowed above.
  fs::permissions(dir, fs::perms(01777));
  core::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  err = third.Bootstrap();
  core::SetLogSink({});
  ASSERT_FALSE(err) << err.message();
  // modeOf drops the sticky bit, so 0777 is what an unchanged 01777 looks like here.
  EXPECT_EQ(modeOf(dir), 0777u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN Recordbase data directory is shared path="), std::string::npos) << lines[0];
}

// Loose modes that are not ours to narrow (another owner) refuse the
// bootstrap. Run as another user in a child process, so it needs root.
TEST(Lifecycle, LooseModesThatCannotBeNarrowedRefuse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  const fs::path dir = tmp.path() / "rb_data";
  fs::create_directory(dir);
  // mkdtemp left the parent at 0700, which would stop the other user from reaching the data
  // directory at all. With 0755 the failure comes from narrowing instead.
  fs::permissions(tmp.path(), fs::perms(0755));
  // Mode 0777 lets the other user write in the directory, but changing the mode still takes its
  // owner, here root, so chmod fails with "Operation not permitted".
  fs::permissions(dir, fs::perms(0777));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The identity is changed in a child because a process that gives up root cannot take it back
  // for later tests. The child reports through the pipe and leaves with _exit, so it runs neither
  // the remaining tests nor the destructors that would delete tmp.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string msg = "<no error>";
    // The group goes first: once the uid is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      msg = "<setuid failed>";
    } else if (auto err = Store({.dataDir = dir.string()}).Bootstrap()) {
      msg = err.message();
    }
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  // Reads until end of file, which arrives only because the parent has closed its own write end;
  // otherwise read would block after the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(msg, "narrow permissions of \"" + dir.string() + "\" from 0777: Operation not permitted");
  EXPECT_EQ(modeOf(dir), 0777u);
  // The refusal must come before a database is created in the loose directory.
  EXPECT_FALSE(fs::exists(dir / "data.db"));
}

// In a shared directory (sticky, like /tmp, accepted with a warning) another
// user may plant the store's files before it starts: a link, dangling or to
// a store of theirs, in the place of the database or a side file, or a file
// of their own. Each refuses the bootstrap, and nothing is written where a
// link points.
TEST(Lifecycle, PlantedDataFilesRefuse) {
  struct Case {
    const char* name;
    const char* file;  // planted in the data directory
    // Receives the path to occupy in the shared directory and a second path outside it that a link
    // can point to.
    std::function<void(const fs::path& planted, const fs::path& elsewhere)> plant;
    // The end of the expected message. The start, with the quoted path, is the same for each case
    // and is checked in the loop.
    std::string want;  // after the quoted path
    bool needsRoot = false;
  };
  // A file anyone may write, of a user other than this process's.
  const auto anotherUsers = [](const fs::path& p, const fs::path&) {
    std::ofstream(p).flush();
    fs::permissions(p, fs::perms(0666));
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  };
  const std::vector<Case> cases = {
      {"dangling link", "data.db", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e / "stolen.db", p); },
       " is a symbolic link"},
      {"link to a store", "data.db",
       [](const fs::path& p, const fs::path& e) {
         // The inner store is a temporary, destroyed at the end of this statement, so the link
         // points to a complete database that nothing holds open.
         ASSERT_FALSE(Store({.dataDir = e.string()}).Bootstrap());
         fs::create_symlink(e / "data.db", p);
       },
       " is a symbolic link"},
      {"link as WAL", "data.db-wal",
       [](const fs::path& p, const fs::path& e) { fs::create_symlink(e / "stolen-wal", p); }, " is a symbolic link"},
      {"link as rollback journal", "data.db-journal",
       [](const fs::path& p, const fs::path& e) { fs::create_symlink(e / "stolen-journal", p); },
       " is a symbolic link"},
      {"FIFO", "data.db", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file"},
      {"another user's file", "data.db", anotherUsers, ", not by this process's uid 0", true},
      {"another user's WAL", "data.db-wal", anotherUsers, ", not by this process's uid 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips only the cases that need root and keeps the others running. Their expected text also
    // names uid 0, which is true only for root.
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir tmp;
    const fs::path dir = tmp.path() / "shared", elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(01777));
    const fs::path planted = dir / c.file;
    c.plant(planted, elsewhere);
    // An ASSERT inside a lambda returns from that lambda alone, so a failed setup has to be
    // noticed here to end the test.
    if (::testing::Test::HasFatalFailure()) return;
    // The entries are counted rather than required to be absent, because the "link to a store"
    // case fills this directory itself. For a dangling link it does not exist, and the count is 0
    // before and after.
    const auto before = fs::exists(elsewhere) ? std::distance(fs::directory_iterator(elsewhere), {}) : 0;

    Store s({.dataDir = dir.string()});
    auto err = s.Bootstrap();
    EXPECT_TRUE(err) << "bootstrapped";
    EXPECT_TRUE(err.message().starts_with("database file \"" + planted.string() + "\"")) << err.message();
    EXPECT_TRUE(err.message().ends_with(c.want)) << err.message();
    EXPECT_FALSE(s.IsBootstrapped());
    const auto after = fs::exists(elsewhere) ? std::distance(fs::directory_iterator(elsewhere), {}) : 0;
    EXPECT_EQ(after, before) << "a file was made where a link points";
  }
}

// Ids, the password hash and the migration list must survive both a second Bootstrap on an open
// store and a new Store object on the same directory.
TEST(Lifecycle, RebootstrapKeepsData) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "rb_data").string();
  std::string collectionId, recordId;
  {
    Store s({.dataDir = dir});
    ASSERT_FALSE(s.Bootstrap());
    ASSERT_FALSE(addSuperuser(s, "admin@example.com", "password-1"));
    collectionId = s.FindCollectionByNameOrId("_superusers")->Id;
    // Bootstrapping an open store again reopens it in place.
    ASSERT_FALSE(s.Bootstrap());
    auto r = s.FindAuthRecordByEmail("_superusers", "admin@example.com");
    ASSERT_TRUE(r);
    recordId = r->Id();
    // Closes the store explicitly, so the reopening below starts from files that this object no
    // longer uses.
    s.ResetBootstrapState();
  }
  Store again({.dataDir = dir});
  ASSERT_FALSE(again.Bootstrap());
  EXPECT_EQ(again.FindCollectionByNameOrId("_superusers")->Id, collectionId);
  auto r = again.FindRecordById("_superusers", recordId);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(again.ValidatePassword(*r, "password-1"));
  // Still one row after three bootstraps: the built-in migration is not applied or recorded again.
  EXPECT_EQ(queryOne(fs::path(dir) / "data.db", "SELECT count(*) FROM _migrations"), "1");
}

TEST(Lifecycle, ResetClosesAndIsIdempotent) {
  TempDir tmp;
  Store s({.dataDir = (tmp.path() / "rb_data").string()});
  // Resetting a store that was never opened must do nothing harmful, and Bootstrap must still work
  // afterwards.
  s.ResetBootstrapState();  // never bootstrapped
  ASSERT_FALSE(s.Bootstrap());
  ASSERT_FALSE(addSuperuser(s, "admin@example.com", "password-1"));
  auto rec = s.FindAuthRecordByEmail("_superusers", "admin@example.com");
  ASSERT_TRUE(rec);
  s.ResetBootstrapState();
  s.ResetBootstrapState();
  EXPECT_FALSE(s.IsBootstrapped());

  // Each call that needs the database reports this same error once the store is closed. The record
  // fetched earlier remains usable as an argument.
  const auto& closed = recordstore::ErrNotBootstrapped();
  EXPECT_TRUE(s.FindCollectionByNameOrId("_superusers").error().Is(closed));
  EXPECT_TRUE(s.FindAuthRecordByEmail("_superusers", "admin@example.com").error().Is(closed));
  EXPECT_TRUE(s.FindRecordById("_superusers", rec->Id()).error().Is(closed));
  EXPECT_TRUE(s.Save(*rec).Is(closed));
  EXPECT_TRUE(s.Delete(*rec).Is(closed));
  EXPECT_TRUE(s.RunAppMigrations().Is(closed));
  // Checking a password needs only the record in hand.
  EXPECT_TRUE(s.ValidatePassword(*rec, "password-1"));
}

TEST(Lifecycle, BootstrapFailuresAreReported) {
  struct Case {
    const char* name;
    // Sets up the obstacle under the given directory and returns the path to use as the data
    // directory.
    std::function<fs::path(const fs::path&)> prepare;  // returns the data directory
    const char* want;
  };
  const std::vector<Case> cases = {
      {"data dir is a file",
       [](const fs::path& t) {
         std::ofstream(t / "rb_data") << "x";
         return t / "rb_data";
       },
       "create data directory"},
      {"parent is a file",
       [](const fs::path& t) {
         std::ofstream(t / "plain") << "x";
         return t / "plain" / "rb_data";
       },
       "create data directory"},
      {"database is not SQLite",
       [](const fs::path& t) {
         fs::create_directory(t / "rb_data");
         // A regular file of 4096 bytes without an SQLite header. It gets past the directory step,
         // so the error comes from opening the database.
         std::ofstream(t / "rb_data" / "data.db") << std::string(4096, 'z');
         return t / "rb_data";
       },
       "open database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // prepare runs while the options are being built, so the obstacle is in place before the store
    // exists.
    Store s({.dataDir = c.prepare(tmp.path()).string()});
    auto err = s.Bootstrap();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_FALSE(s.IsBootstrapped());
  }
}

// Handlers nest in the order of registration: the first wraps the second, and the last call to
// Next reaches the core bootstrap. Code before Next therefore sees a closed store, and code after
// it an open one.
TEST(Lifecycle, HandlerChainRunsInOrderAroundCoreBootstrap) {
  TempDir tmp;
  Store s({.dataDir = (tmp.path() / "rb_data").string()});
  std::vector<std::string> trace;
  s.OnBootstrap([&](recordstore::BootstrapEvent& e) {
    trace.push_back(std::string("first before, bootstrapped=") + (e.App().IsBootstrapped() ? "1" : "0"));
    auto err = e.Next();
    // A repeated Next returns the earlier result. Were the rest of the chain run again, "second"
    // would appear twice in the trace.
    auto again = e.Next();  // runs nothing a second time
    EXPECT_EQ(again.message(), err.message());
    trace.push_back(std::string("first after, bootstrapped=") + (e.App().IsBootstrapped() ? "1" : "0"));
    return err;
  });
  s.OnBootstrap([&](recordstore::BootstrapEvent& e) {
    trace.push_back("second");
    return e.Next();
  });
  ASSERT_FALSE(s.Bootstrap());
  EXPECT_EQ(trace, (std::vector<std::string>{"first before, bootstrapped=0", "second", "first after, bootstrapped=1"}));
}

// The store counts as bootstrapped only if the whole chain succeeds, even where the core step has
// already opened the database.
TEST(Lifecycle, FailingOrThrowingHandlerLeavesStoreClosed) {
  const auto boom = core::Error::New("boom");
  struct Case {
    const char* name;
    recordstore::BootstrapHandler handler;
    bool wantErr;
  };
  const std::vector<Case> cases = {
      {"fails after Next", [&](recordstore::BootstrapEvent& e) { return e.Next() ? e.Next() : boom; }, true},
      {"throws after Next",
       [](recordstore::BootstrapEvent& e) -> core::Error {
         (void)e.Next();
         // Bootstrap has to turn this exception into an error. If it escaped, the loop below would
         // be cut short instead of seeing a result.
         throw std::runtime_error("bad handler");
       },
       true},
      {"skips Next", [](recordstore::BootstrapEvent&) { return core::Error(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s({.dataDir = (tmp.path() / "rb_data").string()});
    s.OnBootstrap(c.handler);
    EXPECT_EQ(static_cast<bool>(s.Bootstrap()), c.wantErr);
    EXPECT_FALSE(s.IsBootstrapped());
  }
}

TEST_F(StoreTest, AppMigrationsRunOnceAndAreRecorded) {
  int runs = 0;
  ASSERT_FALSE(store.AddAppMigration("1_notes", [&](Store& s) {
    // The counter sits outside the migration's transaction, so it shows how often the function was
    // called and not merely what was stored.
    ++runs;
    if (auto err = s.Exec("CREATE TABLE notes (body TEXT)")) return err;
    // The value contains a quote and a second statement. Passed as a bound parameter it must be
    // stored as plain text, and the table must still be there to read it from.
    return s.Exec("INSERT INTO notes (body) VALUES (?1)", {"it's bound; DROP TABLE notes"});
  }));
  ASSERT_FALSE(store.RunAppMigrations());
  ASSERT_FALSE(store.RunAppMigrations());
  EXPECT_EQ(runs, 1);
  const fs::path db = fs::path(store.GetOptions().dataDir) / "data.db";
  EXPECT_EQ(queryOne(db, "SELECT body FROM notes"), "it's bound; DROP TABLE notes");
  EXPECT_EQ(queryOne(db, "SELECT count(*) FROM _migrations WHERE name = '1_notes'"), "1");

  // A second process with the same migration list finds it applied.
  store.ResetBootstrapState();
  // The name alone decides whether a migration is pending: this function has a different body, yet
  // must not be called because "1_notes" is recorded. It also shows that migrations can be
  // registered before Bootstrap.
  Store next({.dataDir = store.GetOptions().dataDir});
  ASSERT_FALSE(next.AddAppMigration("1_notes", [&](Store&) {
    ++runs;
    return core::Error();
  }));
  ASSERT_FALSE(next.Bootstrap());
  ASSERT_FALSE(next.RunAppMigrations());
  EXPECT_EQ(runs, 1);
}

// A migration's schema changes and its entry in _migrations stand or fall together, and a failure
// stops the ones behind it.
TEST_F(StoreTest, FailedAppMigrationIsRolledBackAndStaysPending) {
  const auto boom = core::Error::New("boom");
  bool fail = true;
  int laterRuns = 0;
  ASSERT_FALSE(store.AddAppMigration("1_half_done", [&](Store& s) {
    if (auto err = s.Exec("CREATE TABLE half (x TEXT)")) return err;
    // Fails after the table has been created, so there is something to roll back. fail is captured
    // by reference and is cleared below for the second attempt.
    return fail ? boom : core::Error();
  }));
  ASSERT_FALSE(store.AddAppMigration("2_later", [&](Store&) {
    ++laterRuns;
    return core::Error();
  }));
  auto err = store.RunAppMigrations();
  EXPECT_EQ(err.message(), "apply migration \"1_half_done\": boom");
  // The message gains the migration's name, while the original error can still be recognized by
  // identity.
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(laterRuns, 0);
  const fs::path db = fs::path(store.GetOptions().dataDir) / "data.db";
  EXPECT_EQ(queryOne(db, "SELECT name FROM sqlite_master WHERE name = 'half'"), "<none>");
  EXPECT_EQ(queryOne(db, "SELECT count(*) FROM _migrations"), "1");

  fail = false;
  ASSERT_FALSE(store.RunAppMigrations());
  EXPECT_EQ(laterRuns, 1);
  // The built-in migration plus the two added here. The retry could create the table again only
  // because the first attempt left none.
  EXPECT_EQ(queryOne(db, "SELECT count(*) FROM _migrations"), "3");
}

TEST_F(StoreTest, AppMigrationNamesMustBeUsable) {
  auto noop = [](Store&) { return core::Error(); };
  ASSERT_FALSE(store.AddAppMigration("1_a", noop));
  EXPECT_EQ(store.AddAppMigration("1_a", noop).message(), "duplicate migration \"1_a\"");
  EXPECT_EQ(store.AddAppMigration("", noop).message(), "migration name is required");
  EXPECT_TRUE(store.AddAppMigration("_rb_1_init_superusers", noop)) << "system names are taken";
  // A migration without a function is refused on registration, not when it is due to run.
  EXPECT_TRUE(store.AddAppMigration("2_b", nullptr));
}

TEST_F(StoreTest, SuperuserSaveFindAndPassword) {
  auto c = store.FindCollectionByNameOrId("_superusers");
  ASSERT_TRUE(c);
  auto r = store.NewRecord(*c);
  EXPECT_TRUE(r.IsNew());
  // Saved with capitals on purpose: lookups below ignore case, but the address comes back as it
  // was typed.
  r.Set("email", "Admin@Example.com");
  r.Set("password", "correct horse battery");
  ASSERT_FALSE(store.Save(r));
  EXPECT_FALSE(r.IsNew());
  const std::string id = r.Id();
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // After a save the plain password can no longer be read from the record.
  EXPECT_EQ(r.GetString("password"), "");
  EXPECT_FALSE(r.GetString("created").empty());

  for (auto email : {"admin@example.com", "ADMIN@EXAMPLE.COM", "Admin@Example.com"}) {
    SCOPED_TRACE(email);
    auto found = store.FindAuthRecordByEmail("_superusers", email);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->Id(), id);
    EXPECT_EQ(found->GetString("email"), "Admin@Example.com");
  }
  auto found = store.FindAuthRecordByEmail(*c, "admin@example.com");
  ASSERT_TRUE(found);
  EXPECT_TRUE(store.ValidatePassword(*found, "correct horse battery"));
  // Passwords are compared exactly: no trimming of the trailing space and no case folding.
  EXPECT_FALSE(store.ValidatePassword(*found, "correct horse battery "));
  EXPECT_FALSE(store.ValidatePassword(*found, "Correct horse battery"));
  EXPECT_FALSE(store.ValidatePassword(*found, ""));
  // An unsaved record has no hash to compare with, so the check must fail and not accept.
  EXPECT_FALSE(store.ValidatePassword(store.NewRecord(*c), "correct horse battery"));

  auto byId = store.FindRecordById("_superusers", id);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->GetString("email"), "Admin@Example.com");

  EXPECT_TRUE(store.FindAuthRecordByEmail("_superusers", "other@example.com").error().Is(recordstore::ErrNoRows()));
  EXPECT_EQ(store.FindRecordById("_superusers", "aaaaaaaaaaaaaaa").error().message(), "sql: no rows in result set");
  // An unknown collection gives the same error as a missing row, so callers handle both in one
  // way.
  EXPECT_TRUE(store.FindRecordById("nope", id).error().Is(recordstore::ErrNoRows()));

  // Only an argon2id hash reaches the disk.
  const fs::path dir = store.GetOptions().dataDir;
  // "$argon2id$" is ten characters long, hence substr(password, 1, 10).
  EXPECT_EQ(queryOne(dir / "data.db", "SELECT substr(password, 1, 10) FROM _superusers"), "$argon2id$");
  // Closed before the scan, so that the files are no longer in use while their raw bytes are
  // searched for the password.
  store.ResetBootstrapState();
  for (const auto& f : fs::directory_iterator(dir)) {
    EXPECT_EQ(readAll(f.path()).find("correct horse battery"), std::string::npos) << f.path();
  }
}

TEST_F(StoreTest, SaveValidatesEmailAndPassword) {
  const std::string good = "password";
  struct Case {
    std::string email, password, want;
  };
  // The lengths sit one outside the limits: 7 characters is below 8, and 1025 is above 1024. The
  // last case breaks two rules and must report both, email first, joined by a semicolon.
  const std::vector<Case> cases = {
      {"", good, "email: cannot be blank"},
      {"admin", good, "email: must be a valid email address"},
      {"admin@", good, "email: must be a valid email address"},
      {"@example.com", good, "email: must be a valid email address"},
      {"a@b@example.com", good, "email: must be a valid email address"},
      {"ad min@example.com", good, "email: must be a valid email address"},
      {"admin@example.com\t", good, "email: must be a valid email address"},
      {"admin@example.com", "", "password: cannot be blank"},
      {"admin@example.com", "seven77", "password: must be at least 8 characters"},
      {"admin@example.com", std::string(1025, 'p'), "password: must be at most 1024 characters"},
      {"admin", "short", "email: must be a valid email address; password: must be at least 8 characters"},
  };
  auto c = store.FindCollectionByNameOrId("_superusers");
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.email + " / " + tc.password);
    auto r = store.NewRecord(*c);
    r.Set("email", tc.email);
    r.Set("password", tc.password);
    auto err = store.Save(r);
    EXPECT_EQ(err.message(), tc.want);
    // The typed error must be obtainable as well as the text, since it holds the messages by
    // field.
    EXPECT_NE(err.Find<recordstore::ValidationErrors>(), nullptr);
    // A refused save leaves the record new, so it can be corrected and saved again.
    EXPECT_TRUE(r.IsNew());
  }
  auto noPassword = store.NewRecord(*c);
  noPassword.Set("email", "admin@example.com");
  EXPECT_EQ(store.Save(noPassword).message(), "password: cannot be blank");
  auto unknown = store.NewRecord(*c);
  unknown.Set("email", "admin@example.com");
  unknown.Set("password", good);
  // A field that the collection does not have is refused rather than dropped silently, even when
  // the rest is valid.
  unknown.Set("role", "root");
  EXPECT_EQ(store.Save(unknown).message(), "role: unknown field");
  // Several refused records used this address, so its absence shows that none of them left a row
  // behind.
  EXPECT_TRUE(store.FindAuthRecordByEmail("_superusers", "admin@example.com").error().Is(recordstore::ErrNoRows()));

  // The bounds themselves are accepted.
  EXPECT_FALSE(addSuperuser(store, "min@example.com", std::string(8, 'p')));
  EXPECT_FALSE(addSuperuser(store, "max@example.com", std::string(recordstore::kMaxPasswordBytes, 'p')));
}

// Every byte of a long password counts: no cut at 72 bytes as with bcrypt.
TEST_F(StoreTest, LongPasswordsAreHashedWhole) {
  // 200 bytes in all, and the wrong password below differs only in the last one. A hash over a
  // shorter prefix would accept it.
  const std::string password = std::string(199, 'p') + "1";
  ASSERT_FALSE(addSuperuser(store, "long@example.com", password));
  auto r = store.FindAuthRecordByEmail("_superusers", "long@example.com");
  ASSERT_TRUE(r);
  EXPECT_TRUE(store.ValidatePassword(*r, password));
  EXPECT_FALSE(store.ValidatePassword(*r, std::string(199, 'p') + "2"));
  EXPECT_FALSE(store.ValidatePassword(*r, password.substr(0, 72)));
}

TEST_F(StoreTest, DuplicatesAreRefused) {
  ASSERT_FALSE(addSuperuser(store, "admin@example.com", "password-1"));
  // Differs from the first address only in case, so uniqueness has to follow the same rule as the
  // lookup.
  auto err = addSuperuser(store, "ADMIN@example.COM", "password-2");
  EXPECT_EQ(err.message(), "email: value must be unique");
  ASSERT_NE(err.Find<recordstore::ValidationErrors>(), nullptr);
  EXPECT_EQ(err.Find<recordstore::ValidationErrors>()->Fields.at("email"), "value must be unique");

  // Renaming another account onto a taken address is refused too.
  ASSERT_FALSE(addSuperuser(store, "second@example.com", "password-2"));
  auto second = store.FindAuthRecordByEmail("_superusers", "second@example.com");
  ASSERT_TRUE(second);
  second->Set("email", "Admin@Example.com");
  EXPECT_EQ(store.Save(*second).message(), "email: value must be unique");

  auto c = store.FindCollectionByNameOrId("_superusers");
  auto existing = store.FindAuthRecordByEmail("_superusers", "admin@example.com");
  auto sameId = store.NewRecord(*c);
  // A caller may choose the id of a new record, but it must be free and have the right form. The
  // same record is reused for the three attempts, as a refused save keeps it new.
  sameId.Set("id", existing->Id());
  sameId.Set("email", "third@example.com");
  sameId.Set("password", "password-3");
  EXPECT_EQ(store.Save(sameId).message(), "id: value must be unique");
  sameId.Set("id", "Bad-Id");
  EXPECT_EQ(store.Save(sameId).message(), "id: must be 15 lower-case letters or digits");
  // Ten letters and five digits make the required 15 characters.
  sameId.Set("id", "abcdefghij12345");
  ASSERT_FALSE(store.Save(sameId));
  EXPECT_TRUE(store.FindRecordById("_superusers", "abcdefghij12345"));
}

TEST_F(StoreTest, UpdateAndDelete) {
  ASSERT_FALSE(addSuperuser(store, "admin@example.com", "password-1"));
  auto r = store.FindAuthRecordByEmail("_superusers", "admin@example.com");
  ASSERT_TRUE(r);
  // Taken before the first change, to compare with what is stored after a rename and after a new
  // password.
  const std::string oldKey = r->GetString("tokenKey"), created = r->GetString("created");

  // Saving without a new password keeps the hash and the token key.
  r->Set("email", "boss@example.com");
  ASSERT_FALSE(store.Save(*r));
  auto renamed = store.FindAuthRecordByEmail("_superusers", "boss@example.com");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(store.ValidatePassword(*renamed, "password-1"));
  EXPECT_EQ(renamed->GetString("tokenKey"), oldKey);
  EXPECT_EQ(renamed->GetString("created"), created);
  EXPECT_TRUE(store.FindAuthRecordByEmail("_superusers", "admin@example.com").error().Is(recordstore::ErrNoRows()));

  renamed->Set("password", "password-2");
  ASSERT_FALSE(store.Save(*renamed));
  auto changed = store.FindRecordById("_superusers", renamed->Id());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(store.ValidatePassword(*changed, "password-1"));
  EXPECT_TRUE(store.ValidatePassword(*changed, "password-2"));
  // A new password also replaces the token key, whereas the rename above kept it.
  EXPECT_NE(changed->GetString("tokenKey"), oldKey);

  // This id is well formed and unused, so the refusal can only be due to the change itself.
  changed->Set("id", "zzzzzzzzzzzzzzz");
  EXPECT_EQ(store.Save(*changed).message(), "id: cannot be changed");
  // The record's own id is put back, because the deletion below has to find its row.
  changed->Set("id", renamed->Id());

  ASSERT_FALSE(store.Delete(*changed));
  EXPECT_TRUE(store.FindRecordById("_superusers", changed->Id()).error().Is(recordstore::ErrNoRows()));
  EXPECT_TRUE(store.Delete(*changed).Is(recordstore::ErrNoRows()));
  // Saving a record deleted meanwhile is not reported as success.
  EXPECT_TRUE(store.Save(*changed).Is(recordstore::ErrNoRows()));
}

// Readers look up existing accounts while another thread adds new ones. Threads only bump an
// atomic counter on a mismatch, and the test checks it once they have all been joined.
TEST_F(StoreTest, ConcurrentLookupsWhileWriting) {
  const std::vector<std::string> emails = {"a@example.com", "b@example.com", "c@example.com"};
  std::vector<std::string> ids;
  for (const auto& e : emails) {
    ASSERT_FALSE(addSuperuser(store, e, "password-" + e));
    ids.push_back(store.FindAuthRecordByEmail("_superusers", e)->Id());
  }
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      if (addSuperuser(store, "new" + std::to_string(i) + "@example.com", "password-new")) ++failures;
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      // At least 200 rounds, and more if the writer is still busy, so that reading covers the
      // whole time of the writes.
      for (int i = 0; i < 200 || writing; ++i) {
        // Starts each reader at a different account: with t = 2 and i = 2 the index is 4 % 3 = 1.
        size_t k = static_cast<size_t>(t + i) % emails.size();
        std::string upper = emails[k];
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        auto byEmail = store.FindAuthRecordByEmail("_superusers", upper);
        auto byId = store.FindRecordById("_superusers", ids[k]);
        auto c = store.FindCollectionByNameOrId("_superusers");
        auto missing = store.FindAuthRecordByEmail("_superusers", "nobody@example.com");
        if (!byEmail || byEmail->Id() != ids[k] || !byId || !c || missing || !store.IsBootstrapped()) ++failures;
      }
      // The password check is outside the loop, so each reader computes one hash rather than
      // hundreds.
      auto r = store.FindAuthRecordByEmail("_superusers", emails[t % emails.size()]);
      if (!r || !store.ValidatePassword(*r, "password-" + emails[t % emails.size()])) ++failures;
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(store.FindAuthRecordByEmail("_superusers", "new2@example.com"));
}

// Counts the hashes running at once through the store's test hook; each one
// lingers a little so that a missing bound would show as overlap.
struct HashProbe {
  std::atomic<int> running{0}, most{0}, total{0};
  // The returned function refers to this probe, so the probe must outlive the store that calls it.
  std::function<void()> hook() {
    return [this] {
      int now = ++running;
      int seen = most.load();
      // Raises the maximum without a lock. If another thread changes most first, the exchange
      // fails and reloads seen: with now = 2 and a stored 3 the loop ends and keeps 3.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++total;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --running;
    };
  }
};

TEST(Hashing, AtMostTheBoundRunAtOnce) {
  TempDir tmp;
  HashProbe probe;
  // The bound is 2 and six threads compete for it below, so some of them have to wait.
  Store store({.dataDir = (tmp.path() / "rb_data").string(), .maxConcurrentHashes = 2, .onHash = probe.hook()});
  ASSERT_FALSE(store.Bootstrap());
  ASSERT_FALSE(addSuperuser(store, "admin@example.com", "password-1"));
  auto r = store.FindAuthRecordByEmail("_superusers", "admin@example.com");
  ASSERT_TRUE(r);
  // Saving the superuser went through hashing as well; the count restarts so that it covers only
  // the six checks.
  probe.total = 0;

  std::atomic<int> valid{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Even threads check the real password and odd ones the dummy, three of each. Both kinds
      // must hash and must share the same bound.
      bool ok = i % 2 == 0 ? store.ValidatePassword(*r, "password-1") : store.ValidateDummyPassword("password-1");
      if (ok) ++valid;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(probe.total.load(), 6);
  // Exactly 2 shows both sides: the limit is never exceeded, and checks do run in parallel up to
  // it.
  EXPECT_EQ(probe.most.load(), 2);
  EXPECT_EQ(valid.load(), 3);  // the dummy check never succeeds
}

TEST(Hashing, WaitersGiveUpWhenTheirContextEnds) {
  TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  // All three flags are guarded by mu. armed makes the hook block, inside tells the test that a
  // check has reached it, and release lets that check go on.
  bool armed = false, inside = false, release = false;
  Store store({.dataDir = (tmp.path() / "rb_data").string(), .maxConcurrentHashes = 1, .onHash = [&] {
                 std::unique_lock l(mu);
                 // Lets the hash of the setup save pass without blocking; otherwise addSuperuser
                 // would wait for a release that never comes.
                 if (!armed) return;
                 inside = true;
                 cv.notify_all();
                 // wait gives up mu while it sleeps, so the test can take the lock to read inside
                 // and to set release.
                 cv.wait(l, [&] { return release; });
               }});
  ASSERT_FALSE(store.Bootstrap());
  ASSERT_FALSE(addSuperuser(store, "admin@example.com", "password-1"));
  auto r = store.FindAuthRecordByEmail("_superusers", "admin@example.com");
  ASSERT_TRUE(r);

  // The one slot is held by a check that waits for the test; a second check
  // whose context ends meanwhile returns false without hashing.
  {
    std::lock_guard l(mu);
    armed = true;
  }
  std::thread holder([&] { EXPECT_TRUE(store.ValidatePassword(*r, "password-1")); });
  {
    std::unique_lock l(mu);
    // Only once the holder is in the hook is the single slot surely taken. Without this wait the
    // second check could get it first and succeed.
    cv.wait(l, [&] { return inside; });
    // Later hashes pass the hook freely; the holder is already waiting on release and is not
    // affected.
    armed = false;
  }
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread waiter([&, ctx = ctx] { EXPECT_FALSE(store.ValidatePassword(*r, "password-1", ctx)); });
  // It does not matter whether the waiter is already queued at this point: an ended context must
  // make its check return false in either case.
  cancel();
  // Joined before release is set, so the waiter has to come back while the slot is still held. If
  // it ignored its context, the test would hang here.
  waiter.join();
  {
    std::lock_guard l(mu);
    // Set under the mutex, so the holder cannot miss the change between testing its condition and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  holder.join();
  // Succeeds only if the holder gave back its slot and the waiter that gave up did not use one up.
  EXPECT_TRUE(store.ValidatePassword(*r, "password-1"));  // the slot is free again
}

}  // namespace
