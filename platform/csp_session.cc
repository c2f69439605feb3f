// Session keys: Triple DES (two and three keys) and AES in ECB or CBC. The
// cipher runs without OpenSSL's padding so that partial calls pass whole
// blocks through; the final call adds or checks the PKCS#5 padding itself.
#include <openssl/crypto.h>

#include "platform/csp_internal.h"

namespace venk::platform::csp {
namespace {

// Maps the key's algorithm and mode to an OpenSSL cipher. Any mode other than CRYPT_MODE_ECB
// selects CBC. An algorithm outside the five listed gives nullptr, which SessionCrypt reports as
// NTE_BAD_ALGID.
const EVP_CIPHER* CipherOf(ALG_ID alg, DWORD mode) {
  bool ecb = mode == CRYPT_MODE_ECB;
  switch (alg) {
    case CALG_3DES:
      return ecb ? EVP_des_ede3_ecb() : EVP_des_ede3_cbc();
    case CALG_3DES_112:
      return ecb ? EVP_des_ede_ecb() : EVP_des_ede_cbc();
    case CALG_AES_128:
      return ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
    case CALG_AES_192:
      return ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
    case CALG_AES_256:
      return ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

}  // namespace

// Requires exactly the key length of the algorithm and reports it in bits; for example, 24 bytes
// of CALG_3DES give 192. On any error, *bits is left untouched.
DWORD SessionKeyBits(ALG_ID alg, size_t keyBytes, DWORD* bits) {
  size_t want = 0;
  switch (alg) {
    case CALG_3DES:
      want = 24;
      break;
    case CALG_3DES_112:
      want = 16;
      break;
    case CALG_AES_128:
      want = 16;
      break;
    case CALG_AES_192:
      want = 24;
      break;
    case CALG_AES_256:
      want = 32;
      break;
    default:
      return Err(NTE_BAD_ALGID);
  }
  if (keyBytes != want) return Err(NTE_BAD_LEN);
  *bits = static_cast<DWORD>(want * 8);
  return 0;
}

// The context lives in key.cipher between calls, so a non-final call continues the CBC chain into
// the next one. A final call, any error or a change of direction drops the context, and the next
// call restarts from key.iv.
DWORD SessionCrypt(Key& key, bool encrypt, bool final, std::vector<uint8_t>* data) {
  const EVP_CIPHER* cipher = CipherOf(key.alg, key.mode);
  if (!cipher) return Err(NTE_BAD_ALGID);
  size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (!key.cipher || key.encrypting != encrypt) {
    std::vector<uint8_t> iv = key.iv;
    // ECB ciphers report an IV length of zero, which empties the vector so nullptr is passed. A
    // shorter stored IV is padded with zeros.
    iv.resize(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)), 0);
    key.cipher.reset(EVP_CIPHER_CTX_new());
    if (!key.cipher ||
        EVP_CipherInit_ex(key.cipher.get(), cipher, nullptr, key.secret.data(),
                          iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(key.cipher.get(), 0) != 1) {
      key.cipher.reset();
      return WinErrorFromOpenssl(Err(NTE_FAIL));
    }
    key.encrypting = encrypt;
  }
  // Appends one to block bytes, each holding the pad length. With 16-byte AES blocks, 20 bytes
  // grow to 32 through twelve bytes of 12, and 32 bytes gain a whole block of sixteen 16s.
  if (encrypt && final)
    data->resize(data->size() + block - data->size() % block,
                 static_cast<uint8_t>(block - data->size() % block));
  if (data->size() % block != 0) {
    key.cipher.reset();
    return Err(NTE_BAD_DATA);
  }
  std::vector<uint8_t> out(data->size());
  int written = 0;
  if (!data->empty() && EVP_CipherUpdate(key.cipher.get(), out.data(), &written, data->data(),
                                         static_cast<int>(data->size())) != 1) {
    key.cipher.reset();
    return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
  }
  if (final) key.cipher.reset();  // the next call starts over, as after a final call
  if (!encrypt && final) {
    size_t pad = out.empty() ? 0 : out.back();
    // The last byte names the pad length. It must lie in 1..block and fit in the output, and every
    // one of those trailing bytes must equal it before they are cut off.
    bool good = pad >= 1 && pad <= block && pad <= out.size();
    for (size_t i = 0; good && i < pad; ++i) good = out[out.size() - 1 - i] == pad;
    if (!good) {
      OPENSSL_cleanse(out.data(), out.size());
      return Err(NTE_BAD_DATA);
    }
    out.resize(out.size() - pad);
  }
  OPENSSL_cleanse(data->data(), data->size());
  *data = std::move(out);
  return 0;
}

}  // namespace venk::platform::csp
