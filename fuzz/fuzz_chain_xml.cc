// CA chain documents, their registry records and the withdrawn CA lists over
// arbitrary input. The first byte picks the parser: 'R' a registry record (the
// rest, as Base64 of it), 'L' a withdrawn CA list, anything else a chain
// document (the rest) installed into a throw-away machine state. Every input
// gives a code; a certificate taken from a record lies inside the record.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/CertificateChainDelete.h"
#include "chain/CertificateChainOperate.h"

namespace {

std::string g_root;

void UseThrowAwayState() {
  static const bool done = [] {
    char dir[] = "/tmp/venk-fuzz-chain-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_root = dir;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_root, ec);
    });
    const std::string root = dir;
    setenv("VENK_USER_HOME", (root + "/user").c_str(), 1);
    setenv("VENK_MACHINE_HOME", (root + "/machine").c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxChainDocumentSize + 16) return 0;
  UseThrowAwayState();
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if (data[0] == 'R') {
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                    body, static_cast<int>(length))));
    std::vector<uint8_t> der;
    // The certificate and its record header lie inside the record.
    if (GetCertFromCertificateBlobProperties(std::u16string(text.begin(), text.end()), der) == 0 &&
        der.size() + 12 > length)
      abort();
  } else if (data[0] == 'L') {
    std::vector<DISCARDED_CA_ENTRY> entries;
    if (ParseDiscardList(body, static_cast<DWORD>(length), entries) == 0 &&
        entries.size() > kMaxDiscardEntries)
      abort();
  } else {
    ImportCertificateChainfromBlobData(body, static_cast<DWORD>(length));
  }
  return 0;
}
