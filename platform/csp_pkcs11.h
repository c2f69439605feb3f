// Inside the pkcs11 CSP: PKCS#11 modules loaded for the process's life, the
// tokens present in their slots, sessions kept open per slot (a token's login
// state belongs to the process, so a PIN is asked once per token and process),
// and the objects that make a container.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/csp_internal.h"
// After the platform's types: the header defines TRUE and FALSE as macros
// when they are not already, and ours are constants.
#include <p11-kit/pkcs11.h>
#undef TRUE
#undef FALSE

namespace venk::platform::csp::p11 {

// The Windows numbers a token's failures become.
inline constexpr DWORD kNoSmartcard = Err(SCARD_E_NO_SMARTCARD);
inline constexpr DWORD kCardUnsupported = Err(SCARD_E_CARD_UNSUPPORTED);
inline constexpr DWORD kRemovedCard = Err(SCARD_W_REMOVED_CARD);
inline constexpr DWORD kWrongPin = Err(SCARD_W_WRONG_CHV);
inline constexpr DWORD kPinBlocked = Err(SCARD_W_CHV_BLOCKED);
inline constexpr DWORD kCancelledByUser = Err(SCARD_W_CANCELLED_BY_USER);
inline constexpr DWORD kNotAuthenticated = Err(SCARD_W_CARD_NOT_AUTHENTICATED);
inline constexpr DWORD kSilentContext = Err(NTE_SILENT_CONTEXT);

// A PKCS#11 return value as a Windows error number.
DWORD ErrorOf(CK_RV rv, DWORD fallback);

struct Module {
  std::string path;
  CK_FUNCTION_LIST* f = nullptr;
  std::mutex mutex;  // one operation on the module's sessions at a time
  struct Open {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    // The token the session was opened on: a removed token's sessions end,
    // so while the session lives these hold.
    std::string serial;
    std::string label;
    CK_FLAGS flags = 0;
    uint64_t number = 0;  // which opening of the module's this session is
  };
  std::vector<Open> sessions;
  uint64_t opened = 0;  // sessions opened so far
};

// A token present in a slot, with its open session. Valid while the caller
// holds the module's mutex.
struct Token {
  Module* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  std::string label;
  std::string serial;
  CK_FLAGS flags = 0;
  // The session's Open::number: an object handle found in one session is
  // only known to hold in that session.
  uint64_t sessionNumber = 0;
  CK_FUNCTION_LIST* f() const { return module->f; }
};

// The modules a provider names (a path, or every module p11-kit lists), loaded
// and initialized once per process. NTE_PROV_DLL_NOT_FOUND when a named module
// is missing or is no PKCS#11 module.
DWORD ModulesOf(const ProviderEntry& provider, std::vector<std::shared_ptr<Module>>* out);

// The initialized tokens of a module, each with a session. Called with the
// module's mutex held.
DWORD TokensOf(Module& module, std::vector<Token>* out);
// The session of a slot again, checked against the token it was opened on.
DWORD Reopen(Module& module, CK_SLOT_ID slot, const std::string& serial, Token* out);

// Logs the user in unless the token's session already is: through the
// token's protected path when it has one, else with a PIN read once from the
// descriptor VENK_PIN_FD names, else asked with the registered prompt when a
// display is there and `silent` is false. kSilentContext when nobody can be
// asked, kPinBlocked without asking when the token says its PIN is locked;
// the PIN is never kept.
DWORD Login(const Token& token, bool silent);

// Objects of a class with a CKA_ID, all of them when `id` is null.
DWORD FindObjects(const Token& token, CK_OBJECT_CLASS cls, const std::vector<uint8_t>* id,
                  std::vector<CK_OBJECT_HANDLE>* out, size_t limit = 256);
DWORD ReadAttribute(const Token& token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                    std::vector<uint8_t>* value);

// The public key of a CKK_EC key object from its CKA_EC_PARAMS (a named
// curve) and CKA_EC_POINT (the point, DER-wrapped or bare); null unless the
// point lies on the curve.
UniqueEvpPkey EcPublic(std::span<const uint8_t> params, std::span<const uint8_t> ecPoint);

// A container's name: its CKA_ID as text when that is printable ASCII,
// else its hexadecimal digits; and the ids a name may stand for.
std::string NameOfId(std::span<const uint8_t> id);
std::vector<std::vector<uint8_t>> IdsOfName(const std::string& name);

}  // namespace venk::platform::csp::p11
