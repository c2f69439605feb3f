// Key containers in the user database ($VENK_USER_HOME/user.db, beside the
// user's registry hive): one transaction per change, so a killed writer leaves
// either the whole change or nothing. The file is the owner's only (0600 in a
// 0700 folder, set before every change), which is what keeps the private keys
// at rest private.

#include <mutex>
#include <set>
#include <utility>

#include "platform/csp_internal.h"
#include "platform/kernel.h"
#include "platform/sqlite_store.h"

namespace venk::platform::csp {
namespace {

// csp_keys is keyed by (domain, container, spec), so each container holds at most one key pair per
// slot; nothing links it to csp_containers, so DeleteContainer removes a container's keys itself.
constexpr Schema kSchema{R"(
CREATE TABLE IF NOT EXISTS csp_containers(
  domain TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY(domain, name));
CREATE TABLE IF NOT EXISTS csp_keys(
  domain TEXT NOT NULL,
  container TEXT NOT NULL,
  spec INTEGER NOT NULL,
  alg INTEGER NOT NULL,
  bits INTEGER NOT NULL,
  exportable INTEGER NOT NULL,
  private_key BLOB NOT NULL,
  certificate BLOB,
  PRIMARY KEY(domain, container, spec));
)"};

// The user database's connection is shared with the registry (one change may
// span both); the shared lock keeps each operation's statements together.
std::recursive_mutex& StoreMutex() { return StateMutex(); }

// Opens the connection the registry also uses, with kSchema's tables in place; callers hold
// StoreMutex() for as long as they use the returned pointer.
DWORD Connect(Database** out) {
  return SharedDatabase(UserDatabasePath(), true, StateAccess::kPrivate, {&kSchema}, out);
}

// Sets `found` when a row matches; the statement is local, so its row is gone once this returns.
DWORD Exists(Database& db, const std::string& domain, const std::string& name, bool* found) {
  Statement stmt;
  return db.First("SELECT 1 FROM csp_containers WHERE domain = ?1 AND name = ?2", &stmt, found,
                  domain, name);
}

// Runs `body` inside one write transaction and commits when it returns 0.
template <typename Body>
DWORD Change(Body body) {
  // The lock comes before the connection and the transaction, so no other thread's statements land
  // inside this change. When `body` returns an error, the change is not committed.
  std::lock_guard lock(StoreMutex());
  Database* db = nullptr;
  if (DWORD err = Connect(&db)) return err;
  Transaction tx(*db);
  if (tx.status()) return tx.status();
  if (DWORD err = body(*db)) return err;
  return tx.Commit();
}

}  // namespace

// Every software-rsa provider maps to one domain whatever its name; any other provider gets its
// own, e.g. an sm2-token provider named X gives "sm2-token:X".
std::string ContainerDomain(const ProviderEntry& provider) {
  if (provider.impl == Impl::kSoftwareRsa) return "software-rsa";
  return std::string(ImplName(provider.impl)) + ":" + Utf8Of(provider.name);
}

// The existence check and the insert share one transaction, so a duplicate gives NTE_EXISTS rather
// than a primary-key error from the insert.
DWORD CreateContainer(const std::string& domain, const std::string& name) {
  return Change([&](Database& db) -> DWORD {
    bool found = false;
    if (DWORD err = Exists(db, domain, name, &found)) return err;
    if (found) return Err(NTE_EXISTS);
    return db.Run("INSERT INTO csp_containers(domain, name) VALUES(?1, ?2)", domain, name);
  });
}

// Relocking here is harmless for a caller already holding StateMutex(), as the header asks,
// because the mutex is recursive.
DWORD ContainerStoreMark(StateMark* out) {
  std::lock_guard lock(StoreMutex());
  Database* db = nullptr;
  if (DWORD err = Connect(&db)) return err;
  return db->Mark(out);
}

// Only positive answers are cached: a container never seen is always looked up, so one created by
// another process shows up at once.
DWORD ContainerExists(const std::string& domain, const std::string& name) {
  // Containers seen while the store is unchanged: every acquisition asks.
  static StateMark seenAt;
  static std::set<std::pair<std::string, std::string>> seen;
  std::lock_guard lock(StoreMutex());
  Database* db = nullptr;
  if (DWORD err = Connect(&db)) return err;
  StateMark now;
  if (DWORD err = db->Mark(&now)) return err;
  // A changed mark means the store may have changed, possibly by a deletion, so every cached pair
  // is dropped. For example, after a DeleteContainer the next call for that container queries
  // again and gets NTE_BAD_KEYSET.
  if (!StateMark::Same(seenAt, now)) {
    seen.clear();
    seenAt = now;
  }
  // Without a valid mark, the cache is neither read here nor filled below.
  if (now.valid && seen.contains({domain, name})) return 0;
  bool found = false;
  if (DWORD err = Exists(*db, domain, name, &found)) return err;
  if (!found) return Err(NTE_BAD_KEYSET);
  if (now.valid) seen.emplace(domain, name);
  return 0;
}

DWORD DeleteContainer(const std::string& domain, const std::string& name) {
  return Change([&](Database& db) -> DWORD {
    bool found = false;
    if (DWORD err = Exists(db, domain, name, &found)) return err;
    if (!found) return Err(NTE_BAD_KEYSET);
    // Keys go before the container row, inside the same transaction, so a failure leaves both in
    // place.
    if (DWORD err =
            db.Run("DELETE FROM csp_keys WHERE domain = ?1 AND container = ?2", domain, name))
      return err;
    return db.Run("DELETE FROM csp_containers WHERE domain = ?1 AND name = ?2", domain, name);
  });
}

DWORD ListContainers(const std::string& domain, std::vector<std::string>* names) {
  // On a failing step, `names` keeps the rows read before it.
  names->clear();
  std::lock_guard lock(StoreMutex());
  Database* db = nullptr;
  if (DWORD err = Connect(&db)) return err;
  Statement stmt;
  bool row = false;
  DWORD err = db->First("SELECT name FROM csp_containers WHERE domain = ?1 ORDER BY rowid", &stmt,
                        &row, domain);
  while (!err && row) {
    names->push_back(stmt.Text(0));
    err = stmt.Step(&row);
  }
  return err;
}

DWORD LoadKey(const std::string& domain, const std::string& container, DWORD spec, StoredKey* out) {
  std::lock_guard lock(StoreMutex());
  Database* db = nullptr;
  if (DWORD err = Connect(&db)) return err;
  Statement stmt;
  bool row = false;
  if (DWORD err = db->First("SELECT alg, bits, exportable, private_key, certificate FROM csp_keys "
                            "WHERE domain = ?1 AND container = ?2 AND spec = ?3",
                            &stmt, &row, domain, container, static_cast<int64_t>(spec)))
    return err;
  // `out` is written only when the slot has a key; a NULL certificate becomes an empty vector.
  if (!row) return Err(NTE_NO_KEY);
  out->spec = spec;
  out->alg = static_cast<ALG_ID>(stmt.Int(0));
  out->bits = static_cast<DWORD>(stmt.Int(1));
  out->exportable = stmt.Int(2) != 0;
  out->privateKey = stmt.Blob(3);
  out->certificate = stmt.IsNull(4) ? std::vector<uint8_t>{} : stmt.Blob(4);
  return 0;
}

DWORD SaveKey(const std::string& domain, const std::string& container, const StoredKey& key) {
  return Change([&](Database& db) -> DWORD {
    bool found = false;
    if (DWORD err = Exists(db, domain, container, &found)) return err;
    // INSERT OR REPLACE rewrites the whole slot row and binds NULL as the certificate, so a
    // certificate kept with the previous pair is dropped and key.certificate is never stored.
    if (!found) return Err(NTE_BAD_KEYSET);
    return db.Run(
        "INSERT OR REPLACE INTO csp_keys(domain, container, spec, alg, bits, exportable, "
        "private_key, certificate) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)",
        domain, container, static_cast<int64_t>(key.spec), static_cast<int64_t>(key.alg),
        static_cast<int64_t>(key.bits), static_cast<int64_t>(key.exportable ? 1 : 0),
        std::span<const uint8_t>(key.privateKey));
  });
}

DWORD SaveCertificate(const std::string& domain, const std::string& container, DWORD spec,
                      std::span<const uint8_t> certificate) {
  return Change([&](Database& db) -> DWORD {
    if (DWORD err =
            db.Run("UPDATE csp_keys SET certificate = ?1 WHERE domain = ?2 AND container = ?3 AND "
                   "spec = ?4",
                   certificate, domain, container, static_cast<int64_t>(spec)))
      return err;
    // Zero changed rows means the slot has no key, and that error also leaves the change
    // uncommitted.
    return db.Changes() == 1 ? 0 : Err(NTE_NO_KEY);
  });
}

}  // namespace venk::platform::csp
