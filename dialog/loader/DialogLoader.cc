// The dialog module's loader, and the selection steps that need no window. It
// maps no windowing library itself: GTK comes with the module, on the first
// dialog.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "dialog/DialogModule.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/advapi.h"
#include "platform/kernel.h"
#include "platform/token.h"

#define VENK_TRACE_UNIT "DialogLoader"

// Defined when the dialogs are linked into the program (the plug-ins, the
// dialog tests); absent in the hosts, which load the module file instead.
extern "C" __attribute__((weak)) const VENK_DIALOG_ENTRY_POINTS* VenkDialogEntryPoints();

namespace {

constexpr char kModuleName[] = "venk_dialogs.so";
constexpr DWORD kNoWindow = 1406;  // ERROR_TLW_WITH_WSCHILD: no window can be made

std::atomic<const VENK_DIALOG_ENTRY_POINTS*> g_loaded{nullptr};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Where the module may be, in order: beside the library or program holding
// this code, beside the program, then the build's own folder.
std::vector<std::string> ModuleCandidates() {
  std::vector<std::string> folders;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadDialogModule), &info) && info.dli_fname &&
      info.dli_fname[0] == '/')
    folders.push_back(FolderOf(info.dli_fname));
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) folders.push_back(FolderOf(std::string(exe, static_cast<size_t>(n))));
#ifdef VENK_DIALOG_MODULE_DIR
  folders.push_back(VENK_DIALOG_MODULE_DIR);
#endif
  std::vector<std::string> paths;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string path = folder + "/" + kModuleName;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

const VENK_DIALOG_ENTRY_POINTS* Load(DWORD* error) {
  if (VenkDialogEntryPoints) return VenkDialogEntryPoints();
  *error = ERROR_MOD_NOT_FOUND;
  for (const std::string& path : ModuleCandidates()) {
    if (access(path.c_str(), F_OK) != 0) continue;
    // Kept for the life of the process: GTK cannot be unloaded.
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
      *error = GetLastError();
      continue;
    }
    auto entry = reinterpret_cast<const VENK_DIALOG_ENTRY_POINTS* (*)()>(
        GetProcAddress(module, "VenkDialogEntryPoints"));
    const VENK_DIALOG_ENTRY_POINTS* table = entry ? entry() : nullptr;
    if (table && table->cbSize >= sizeof(VENK_DIALOG_ENTRY_POINTS)) return table;
    *error = ERROR_PROC_NOT_FOUND;
    FreeLibrary(module);
  }
  return nullptr;
}

}  // namespace

const VENK_DIALOG_ENTRY_POINTS* LoadDialogModule() {
  static std::once_flag once;
  static DWORD error = 0;
  std::call_once(once, [] { g_loaded = Load(&error); });
  const VENK_DIALOG_ENTRY_POINTS* table = g_loaded.load();
  if (!table) {
    VENK_TRACE_FAILURE(u"LoadDialogModule", u"LoadLibraryA", u"no dialog module",
                       HRESULT_FROM_WIN32(error));
    SetLastError(error);
  }
  return table;
}

const VENK_DIALOG_ENTRY_POINTS* LoadedDialogModule() { return g_loaded.load(); }

DWORD AskTokenPinInDialog(const std::string& tokenLabel, std::string* pin) {
  const VENK_DIALOG_ENTRY_POINTS* dialogs = LoadDialogModule();
  if (!dialogs || !dialogs->AskTokenPin) return static_cast<DWORD>(NTE_SILENT_CONTEXT);
  return dialogs->AskTokenPin(tokenLabel, pin);
}

void UseTokenPinDialog() { SetTokenPinPrompt(AskTokenPinInDialog); }

HWND GetActiveWindow() {
  const VENK_DIALOG_ENTRY_POINTS* table = LoadedDialogModule();
  return table ? table->ActiveWindow() : nullptr;
}

HRESULT CustomCryptUIDlgSelectCertificate(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                          PCCERT_CONTEXT* ppCertContext,
                                          const std::vector<PCCERT_CONTEXT>& candidates) {
  TraceHelperA trace("CustomCryptUIDlgSelectCertificate");
  if (!pParams || !ppCertContext) return E_INVALIDARG;
  *ppCertContext = nullptr;
  if (candidates.size() == 1 && !pParams->fForceDialog) {
    *ppCertContext = CertDuplicateCertificateContext(candidates.front());
    return S_OK;
  }
  // Without its module no dialog can be shown: as without a display.
  const VENK_DIALOG_ENTRY_POINTS* dialogs = LoadDialogModule();
  if (!dialogs) return HRESULT_FROM_WIN32(kNoWindow);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return ResultFromCode(static_cast<int32_t>(GetLastError()));
  HRESULT hr = S_OK;
  for (PCCERT_CONTEXT c : candidates) {
    // One entry for a certificate found twice (store and key container).
    if (!CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      hr = ResultFromCode(static_cast<int32_t>(GetLastError()));
      VENK_TRACE_FAILURE(u"CustomCryptUIDlgSelectCertificate", u"CertAddCertificateContextToStore",
                         u"candidate not added", hr);
      break;
    }
  }
  if (SUCCEEDED(hr)) {
    PCCERT_CONTEXT chosen = dialogs->SelectCertificateFromStore(pParams, store);
    if (chosen)
      *ppCertContext = chosen;
    else
      hr = ResultFromCode(static_cast<int32_t>(GetLastError()));
  }
  CertCloseStore(store, 0);
  return hr;
}
