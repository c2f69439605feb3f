/*
 * Tests the crypt32-style certificate store layer through its public calls: memory stores,
 * registry-backed system stores, PKCS#7 bundle stores, serialized elements, and stores shared by
 * concurrent or killed processes. The helpers build DER certificates with a chosen serial and CN,
 * list a store's certificates in enumeration order, and compute the uppercase SHA-1 thumbprint
 * that names a certificate's registry key. They also hand-build serialized property records. With
 * these, tests write registry entries directly and compare them with what the store writes, in
 * both directions. The fixture holds a TempState for the life of each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using venk::test::CertSpec;
using venk::test::MakeCertificate;
using Bytes = std::vector<uint8_t>;

// Encoding type passed to every create, add and open call. It sets both the X.509 and the PKCS#7
// bits.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Key under HKEY_LOCAL_MACHINE that holds the machine ROOT store's certificates, one subkey per
// SHA-1 thumbprint, laid out as certstore.h describes.
const char16_t kRootPath[] = u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

// The serial is two big-endian bytes from the low 16 bits, so 258 gives {0x01, 0x02} and values
// above 65535 wrap. Distinct serials give distinct DER and therefore distinct SHA-1 hashes, which
// is what stores match certificates on.
Bytes Cert(int serial, const std::string& cn = "Test") {
  CertSpec spec;
  spec.subject = {{{"CN", cn}}};
  spec.serial = {static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
  return MakeCertificate(spec);
}

// Closes with flags 0. Contexts still held therefore keep the underlying store alive after the
// holder goes out of scope.
struct StoreHolder {
  HCERTSTORE h;
  explicit StoreHolder(HCERTSTORE store) : h(store) {}
  ~StoreHolder() { CertCloseStore(h, 0); }
};

// Builds the open flags by ORing the system-store location with any extra flags; the store name is
// passed as pvPara.
HCERTSTORE OpenSystem(DWORD location, const char16_t* name, DWORD flags = 0) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, location | flags, name);
}

// Each enumeration call frees the previous context, so the loop holds no references when it ends.
// The final check makes sure the loop stopped at the true end (CRYPT_E_NOT_FOUND) and not on some
// other error.
std::vector<Bytes> Contents(HCERTSTORE store) {
  std::vector<Bytes> out;
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr)
    out.emplace_back(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_NOT_FOUND);
  return out;
}

// Reads the SHA-1 hash property of a temporary context and writes each of its 20 bytes as two
// uppercase hex digits. For example, byte 0x3A becomes "3A", giving 40 characters in the same form
// as the registry key names.
std::u16string Thumbprint(const Bytes& der) {
  PCCERT_CONTEXT ctx =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  BYTE hash[20];
  DWORD size = 20;
  CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, hash, &size);
  CertFreeCertificateContext(ctx);
  std::u16string out;
  for (BYTE b : hash) {
    out.push_back(u"0123456789ABCDEF"[b >> 4]);
    out.push_back(u"0123456789ABCDEF"[b & 15]);
  }
  return out;
}

// Builds one serialized property record: id, the constant 1, and the data length, each as 32-bit
// little-endian, then the data. For example, Record(0x100, {1, 2, 3}) is 00 01 00 00, 01 00 00 00,
// 03 00 00 00, 01 02 03, which is 15 bytes.
Bytes Record(DWORD id, const Bytes& data) {
  Bytes out;
  for (DWORD v : {id, DWORD{1}, static_cast<DWORD>(data.size())})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Creates the key, or opens it if it exists, and stores the blob as the REG_BINARY value "Blob".
// The first failing registry status is returned, and UniqueHKey closes the key on every path after
// a successful create.
LSTATUS WriteBlob(HKEY hive, const std::u16string& path, const Bytes& blob) {
  HKEY key = nullptr;
  LSTATUS err = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (err) return err;
  UniqueHKey holder(key);
  return RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
}

// A missing key gives an empty vector. Otherwise it uses the two-call query: first for the size,
// then for the data into a buffer of that size.
Bytes ReadBlob(HKEY hive, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key)) return {};
  UniqueHKey holder(key);
  DWORD size = 0, type = 0;
  RegQueryValueExW(key, u"Blob", nullptr, &type, nullptr, &size);
  Bytes out(size);
  RegQueryValueExW(key, u"Blob", nullptr, &type, out.data(), &size);
  return out;
}

class CertStore : public ::testing::Test {
 protected:
  venk::test::TempState state_;
};

// Each case starts from a fresh memory store holding a (with friendly name "old") and b, then adds
// a again with the case's disposition. REPLACE_EXISTING drops the name because the new copy
// carries no properties. INHERIT and USE_EXISTING keep it, and ALWAYS stores a second copy of a,
// giving three certificates.
TEST_F(CertStore, MemoryStoreDispositions) {
  const Bytes a = Cert(1), b = Cert(2);
  const struct {
    const char* name;
    DWORD disposition;
    BOOL ok;
    HRESULT error;
    size_t count;  // certificates afterwards
    bool oldName;  // the context handed back has the first copy's friendly name
  } kCases[] = {
      {"add new", CERT_STORE_ADD_NEW, FALSE, CRYPT_E_EXISTS, 2, true},
      {"use existing", CERT_STORE_ADD_USE_EXISTING, TRUE, 0, 2, true},
      {"replace existing", CERT_STORE_ADD_REPLACE_EXISTING, TRUE, 0, 2, false},
      {"replace, inherit", CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, TRUE, 0, 2, true},
      {"always", CERT_STORE_ADD_ALWAYS, TRUE, 0, 3, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StoreHolder store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    PCCERT_CONTEXT first = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        store.h, kEncoding, a.data(), static_cast<DWORD>(a.size()), CERT_STORE_ADD_NEW, &first));
    // The blob length is 3, so the friendly name is stored without a terminator.
    CRYPT_DATA_BLOB name{3, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("old"))};
    ASSERT_TRUE(CertSetCertificateContextProperty(first, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
    // Dropping this reference leaves the certificate in the store.
    CertFreeCertificateContext(first);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        store.h, kEncoding, b.data(), static_cast<DWORD>(b.size()), CERT_STORE_ADD_NEW, nullptr));
    PCCERT_CONTEXT added = nullptr;
    // Clearing the error means a stale value cannot satisfy the failing case's error check.
    SetLastError(0);
    EXPECT_EQ(CertAddEncodedCertificateToStore(store.h, kEncoding, a.data(),
                                               static_cast<DWORD>(a.size()), c.disposition, &added),
              c.ok);
    if (!c.ok) {
      EXPECT_EQ(static_cast<HRESULT>(GetLastError()), c.error);
      EXPECT_EQ(added, nullptr);
    } else {
      ASSERT_NE(added, nullptr);
      // The returned context belongs to the store rather than being a loose copy.
      EXPECT_EQ(added->hCertStore, store.h);
      DWORD size = 0;
      // A size query with null pvData returns TRUE only when the property exists.
      EXPECT_EQ(
          CertGetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size),
          c.oldName ? TRUE : FALSE);
      CertFreeCertificateContext(added);
    }
    EXPECT_EQ(Contents(store.h).size(), c.count);
  }
}

TEST_F(CertStore, EnumerationKeepsOrderAndDeleteRemoves) {
  StoreHolder store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  std::vector<Bytes> certs = {Cert(1), Cert(2), Cert(3)};
  for (const Bytes& der : certs)
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store.h, kEncoding, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                                 nullptr));
  EXPECT_EQ(Contents(store.h), certs);

  // The second enumeration call frees the first context, leaving only the second one held.
  PCCERT_CONTEXT second = CertEnumCertificatesInStore(store.h, nullptr);
  second = CertEnumCertificatesInStore(store.h, second);
  // The extra reference is needed because deletion frees the context passed to it.
  PCCERT_CONTEXT kept = CertDuplicateCertificateContext(second);
  EXPECT_TRUE(CertDeleteCertificateFromStore(second));
  EXPECT_EQ(Contents(store.h), (std::vector<Bytes>{certs[0], certs[2]}));
  // A holder of the deleted certificate can still read it.
  EXPECT_EQ(Bytes(kept->pbCertEncoded, kept->pbCertEncoded + kept->cbCertEncoded), certs[1]);
  // Once deleted, the context no longer points at any store.
  EXPECT_EQ(kept->hCertStore, nullptr);
  CertFreeCertificateContext(kept);

  PCCERT_CONTEXT loose =
      CertCreateCertificateContext(kEncoding, certs[0].data(), static_cast<DWORD>(certs[0].size()));
  EXPECT_FALSE(CertDeleteCertificateFromStore(loose));  // frees it all the same
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), E_INVALIDARG);
}

// The store is never closed again here. The held context keeps it alive, and freeing that context
// is the last release.
TEST_F(CertStore, ContextsOutliveTheirClosedStore) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  Bytes der = Cert(7);
  PCCERT_CONTEXT ctx = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(
      store, kEncoding, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &ctx));
  EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_PENDING_CLOSE);
  EXPECT_EQ(Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded), der);
  CertFreeCertificateContext(ctx);
}

// Writes through one handle in an inner scope, then reopens the store read-only under the name
// "My" rather than "MY". The certificate and its key-provider property must therefore come back
// from the registry under a differently cased name.
TEST_F(CertStore, SystemStoreKeepsCertificatesAndPropertiesInTheRegistry) {
  Bytes der = Cert(1, "Alice");
  {
    StoreHolder my(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
    ASSERT_NE(my.h, nullptr);
    PCCERT_CONTEXT ctx = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my.h, kEncoding, der.data(),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &ctx));
    // The strings are kept in locals because CRYPT_KEY_PROV_INFO takes non-const pointers. The
    // fields are container, provider, provider type 1, flags 0, no parameters and key spec 2.
    std::u16string container = u"c1", provider = u"P";
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), 1, 0, 0, nullptr, 2};
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(ctx);
  }
  StoreHolder my(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"My", CERT_STORE_READONLY_FLAG));
  PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(my.h, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded), der);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  // The size is rounded up to whole 8-byte words so the returned structure, whose pointers point
  // into this same buffer, is suitably aligned. For example, 61 bytes gives 8 words, which is 64
  // bytes.
  std::vector<uint64_t> buffer((size + 7) / 8);
  ASSERT_TRUE(
      CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  EXPECT_EQ(std::u16string(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszProvName),
            u"P");
  // A read-only store refuses every change.
  CRYPT_DATA_BLOB name{1, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("n"))};
  EXPECT_FALSE(CertSetCertificateContextProperty(ctx, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), E_ACCESSDENIED);
  EXPECT_FALSE(CertDeleteCertificateFromStore(ctx));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), E_ACCESSDENIED);
  Bytes other = Cert(2);
  EXPECT_FALSE(CertAddEncodedCertificateToStore(my.h, kEncoding, other.data(),
                                                static_cast<DWORD>(other.size()),
                                                CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), E_ACCESSDENIED);
  // Stores of the other location and name are apart.
  StoreHolder machineMy(
      OpenSystem(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", CERT_STORE_READONLY_FLAG));
  EXPECT_TRUE(Contents(machineMy.h).empty());
  StoreHolder ca(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"CA", CERT_STORE_READONLY_FLAG));
  EXPECT_TRUE(Contents(ca.h).empty());
}

// The BROKEN blob is only 3 bytes, shorter than one 12-byte record header. Only the hand-written
// entry should therefore appear in the store.
TEST_F(CertStore, RootWrittenByHandIsInTheRootStoreAndTheOtherWayRound) {
  Bytes byHand = Cert(1, "Hand Root");
  // The key name must be the thumbprint so the store's own matching and deleting find this entry.
  std::u16string entry = std::u16string(kRootPath) + u"\\" + Thumbprint(byHand);
  // Unknown property records before the certificate are carried along.
  Bytes blob = Record(0x100, {1, 2, 3});
  Bytes cert = Record(CERT_CERT_PROP_ID, byHand);
  blob.insert(blob.end(), cert.begin(), cert.end());
  ASSERT_EQ(WriteBlob(HKEY_LOCAL_MACHINE, entry, blob), ERROR_SUCCESS);
  // A key without a usable blob is passed over.
  ASSERT_EQ(WriteBlob(HKEY_LOCAL_MACHINE, std::u16string(kRootPath) + u"\\BROKEN", {1, 2, 3}),
            ERROR_SUCCESS);

  StoreHolder root(OpenSystem(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"));
  ASSERT_NE(root.h, nullptr);
  EXPECT_EQ(Contents(root.h), std::vector<Bytes>{byHand});

  Bytes added = Cert(2, "Added Root");
  ASSERT_TRUE(CertAddEncodedCertificateToStore(root.h, kEncoding, added.data(),
                                               static_cast<DWORD>(added.size()), CERT_STORE_ADD_NEW,
                                               nullptr));
  Bytes written =
      ReadBlob(HKEY_LOCAL_MACHINE, std::u16string(kRootPath) + u"\\" + Thumbprint(added));
  // The written blob is exactly one certificate record, so the store adds no other property
  // records for a certificate added without properties.
  EXPECT_EQ(written, Record(CERT_CERT_PROP_ID, added));

  // Deleting removes the key named by the thumbprint.
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(root.h, nullptr);
  ASSERT_TRUE(CertDeleteCertificateFromStore(first));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, entry.c_str(), 0, KEY_READ, &key),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

// Both handles are opened before the add. The duplicate check through b must therefore consult the
// registry rather than a snapshot taken when b was opened.
TEST_F(CertStore, AddNewSeesWhatAnotherHandleAdded) {
  StoreHolder a(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"CA"));
  StoreHolder b(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"CA"));
  Bytes der = Cert(5);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(
      a.h, kEncoding, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_FALSE(CertAddEncodedCertificateToStore(
      b.h, kEncoding, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_EXISTS);
}

TEST_F(CertStore, MachineStoresNeedAWritableMachineFolder) {
  Bytes der = Cert(3);
  {
    StoreHolder ca(OpenSystem(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA"));
    ASSERT_TRUE(CertAddEncodedCertificateToStore(
        ca.h, kEncoding, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
  }
  // The empty suffix names the machine folder itself, which gets 0555 (no write). The database
  // files get 0444.
  for (const char* f : {"", "/machine.db", "/machine.db-wal", "/machine.db-shm"})
    chmod((state_.machineHome() + f).c_str(), *f ? 0444 : 0555);
  SetLastError(0);
  EXPECT_EQ(OpenSystem(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA"), nullptr);
  // Compared as a plain DWORD error code, not as an HRESULT.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // ROOT is refused too, so the refusal covers more than the CA store used above.
  EXPECT_EQ(OpenSystem(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT"), nullptr);
  StoreHolder readable(
      OpenSystem(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA", CERT_STORE_READONLY_FLAG));
  ASSERT_NE(readable.h, nullptr);
  EXPECT_EQ(Contents(readable.h), std::vector<Bytes>{der});
  // The user's own stores are unaffected.
  StoreHolder my(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
  EXPECT_NE(my.h, nullptr);
  // Gives the owner back write access to the machine folder.
  chmod(state_.machineHome().c_str(), 0700);
}

// Each case covers one way to fail: an unknown provider id, a missing location, an empty name, a
// name containing a path step, a missing bundle, and OPEN_EXISTING on a store that does not exist.
TEST_F(CertStore, OpenRefusesBadArguments) {
  // Opens that must fail, with their error.
  const struct {
    const char* name;
    LPCSTR provider;
    DWORD flags;
    const void* para;
    HRESULT error;
  } kInvalid[] = {
      {"unknown provider", StructTypeId(77), 0, nullptr,
       static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)},
      {"no location", CERT_STORE_PROV_SYSTEM_W, 0, u"MY", E_INVALIDARG},
      {"no name", CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, u"", E_INVALIDARG},
      {"path in name", CERT_STORE_PROV_SYSTEM_W, CERT_SYSTEM_STORE_CURRENT_USER, u"MY\\..",
       E_INVALIDARG},
      {"no bundle", CERT_STORE_PROV_PKCS7, 0, nullptr, E_INVALIDARG},
      {"missing store opened as existing", CERT_STORE_PROV_SYSTEM_W,
       CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, u"NONE",
       static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertOpenStore(c.provider, kEncoding, 0, c.flags, c.para), nullptr);
    EXPECT_EQ(static_cast<HRESULT>(GetLastError()), c.error);
  }
}

// The bundle lists a twice. The store must hold each certificate only once, which the set equality
// and the size check test together.
TEST_F(CertStore, Pkcs7BundleStore) {
  Bytes a = Cert(1, "A"), b = Cert(2, "B");
  Bytes bundle = venk::test::MakeBundle({a, b, a});
  CRYPT_DATA_BLOB data{static_cast<DWORD>(bundle.size()), bundle.data()};
  StoreHolder store(
      CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, CERT_STORE_READONLY_FLAG, &data));
  ASSERT_NE(store.h, nullptr);
  std::vector<Bytes> got = Contents(store.h);
  EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()), (std::set<Bytes>{a, b}));
  EXPECT_EQ(got.size(), 2u);

  // Cutting the last 10 bytes must make the open fail with CRYPT_E_ASN1_BADTAG.
  Bytes cut(bundle.begin(), bundle.end() - 10);
  CRYPT_DATA_BLOB bad{static_cast<DWORD>(cut.size()), cut.data()};
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &bad), nullptr);
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_ASN1_BADTAG);
  CRYPT_DATA_BLOB notBundle{static_cast<DWORD>(a.size()), a.data()};
  // A bare certificate is not a SignedData bundle, so the open fails; only the null result is
  // checked.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &notBundle), nullptr);
}

// The element is friendly name {'n', 0} followed by the certificate record. Serializing again must
// reproduce the same bytes, so property records keep their order and the certificate record comes
// last.
TEST_F(CertStore, SerializedElementRoundTrips) {
  Bytes der = Cert(9);
  StoreHolder store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  Bytes element = Record(11, {'n', 0});
  Bytes cert = Record(CERT_CERT_PROP_ID, der);
  element.insert(element.end(), cert.begin(), cert.end());
  const void* added = nullptr;
  DWORD type = 0;
  ASSERT_TRUE(CertAddSerializedElementToStore(
      store.h, element.data(), static_cast<DWORD>(element.size()), CERT_STORE_ADD_NEW, 0,
      CERT_STORE_CERTIFICATE_CONTEXT_FLAG, &type, &added));
  EXPECT_EQ(type, CERT_STORE_CERTIFICATE_CONTEXT);
  auto ctx = static_cast<PCCERT_CONTEXT>(added);
  DWORD size = 0;
  ASSERT_TRUE(CertSerializeCertificateStoreElement(ctx, 0, nullptr, &size));
  Bytes again(size);
  ASSERT_TRUE(CertSerializeCertificateStoreElement(ctx, 0, again.data(), &size));
  EXPECT_EQ(again, element);
  CertFreeCertificateContext(ctx);

  // noCert has no certificate record. overrun's length field claims one byte more than is present.
  Bytes noCert = Record(11, {'n', 0});
  Bytes overrun = Record(CERT_CERT_PROP_ID, der);
  overrun.pop_back();
  // Elements that must be refused.
  for (const Bytes* bad : {&noCert, &overrun}) {
    EXPECT_FALSE(CertAddSerializedElementToStore(store.h, bad->data(),
                                                 static_cast<DWORD>(bad->size()),
                                                 CERT_STORE_ADD_NEW, 0, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_FILE_ERROR);
  }
}

// Two processes adding to one system store at once lose nothing.
TEST_F(CertStore, ConcurrentWritersLoseNothing) {
  constexpr int kPerWriter = 15;
  std::vector<Bytes> certs;
  for (int i = 0; i < 2 * kPerWriter; ++i) certs.push_back(Cert(100 + i));
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    // In the child, _exit skips the atexit handlers and static destructors copied from the parent.
    // The exit status is the failure count, so 0 means every open and add succeeded.
    if (children[w] == 0) {
      int failures = 0;
      for (int i = w; i < 2 * kPerWriter; i += 2) {
        HCERTSTORE store = OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        if (store == nullptr ||
            !CertAddEncodedCertificateToStore(store, kEncoding, certs[i].data(),
                                              static_cast<DWORD>(certs[i].size()),
                                              CERT_STORE_ADD_NEW, nullptr)) {
          std::fprintf(stderr, "writer %d, certificate %d: %s failed with 0x%08x\n", w, i,
                       store ? "add" : "open", GetLastError());
          ++failures;
        }
        CertCloseStore(store, 0);
      }
      _exit(failures);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  StoreHolder my(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"MY", CERT_STORE_READONLY_FLAG));
  std::vector<Bytes> got = Contents(my.h);
  // The union of what both writers added must all be present.
  EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()), std::set<Bytes>(certs.begin(), certs.end()));
}

// A writer killed in the middle leaves a store that still opens, reads and
// takes new certificates.
TEST_F(CertStore, KilledWriterLeavesTheStoreReadable) {
  // With 200 certificates re-added forever using REPLACE_EXISTING, the child is always in the
  // middle of a write.
  std::vector<Bytes> certs;
  for (int i = 0; i < 200; ++i) certs.push_back(Cert(1000 + i));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HCERTSTORE store = OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
    for (;;)
      for (const Bytes& der : certs)
        CertAddEncodedCertificateToStore(store, kEncoding, der.data(),
                                         static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  }
  // Kill it in full flow: once some entries are there, a little later.
  for (int waited = 0; waited < 100; ++waited) {
    HCERTSTORE seen = OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"CA", CERT_STORE_READONLY_FLAG);
    PCCERT_CONTEXT any = CertEnumCertificatesInStore(seen, nullptr);
    // Freeing a null context is a no-op, and afterwards any is only compared against null.
    CertFreeCertificateContext(any);
    CertCloseStore(seen, 0);
    if (any != nullptr) break;
    usleep(50 * 1000);
  }
  usleep(100 * 1000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  // Opened writable so the final add also proves the store still accepts writes after the kill.
  StoreHolder ca(OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER, u"CA"));
  ASSERT_NE(ca.h, nullptr);
  std::vector<Bytes> got = Contents(ca.h);
  EXPECT_FALSE(got.empty());
  std::set<Bytes> known(certs.begin(), certs.end());
  for (const Bytes& der : got) EXPECT_TRUE(known.contains(der));
  Bytes fresh = Cert(5000);
  EXPECT_TRUE(CertAddEncodedCertificateToStore(ca.h, kEncoding, fresh.data(),
                                               static_cast<DWORD>(fresh.size()), CERT_STORE_ADD_NEW,
                                               nullptr));
}

}  // namespace
