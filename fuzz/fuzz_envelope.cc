// The encrypted key envelope (both variants) and the certificate text beside
// it, over arbitrary text: a parse either fails with one of the envelope codes
// or hands out parts no larger than the text could carry, and the certificate
// text decodes to no more bytes than its Base64 can hold.
#include <cstdlib>
#include <string>

#include "Daviro/ImportEncryptCert.h"
#include "foundation/Misc.h"

namespace {

bool Known(HRESULT hr) {
  return hr == daviro::kEnvelopeMalformed || hr == daviro::kEnvelopeDeviceType ||
         hr == daviro::kEnvelopeEncryptType || hr == daviro::kEnvelopeSessionKeyType ||
         hr == E_FAIL || hr == E_OUTOFMEMORY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  int32_t len = 0;
  std::string narrow(reinterpret_cast<const char*>(data), size);
  if (FAILED(UTF8ToUTF16(narrow.c_str(), text, len))) return 0;
  // Base64 gives at most three bytes for four characters of its alphabet.
  const size_t most = text.size() / 4 * 3 + 3;
  for (bool ex : {false, true}) {
    daviro::ENCRYPTED_KEY_PARTS parts;
    const HRESULT hr = ex ? daviro::ParseEncryptCertPrivateKeyDataEx(text, parts)
                          : daviro::ParseEncryptCertPrivateKeyData(text, parts);
    if (FAILED(hr)) {
      if (!Known(hr)) abort();
      continue;
    }
    if (parts.algId != 0x6603 && !(ex && parts.algId == 0)) abort();
    if (parts.algId == 0 && !parts.sessionKey.empty()) abort();
    if (parts.sessionKey.size() + parts.privateKey.size() > most) abort();
  }
  std::u16string certText = text;
  std::vector<uint8_t> cert;
  const HRESULT hr = daviro::ParseEncryptCertPublicKeyCert(certText, cert);
  if (SUCCEEDED(hr) && cert.size() > most) abort();
  if (certText.find(u',') != std::u16string::npos) abort();
  return 0;
}
