// Main entry of both host programs; VENK_ENROLLMENT_HOST selects the kit.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "dialog/DialogModule.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"
#include "resources/Resources.h"

#if VENK_ENROLLMENT_HOST
#include "nmhost/nmCryptoAgent.h"
using Agent = daviro::CCryptoAgent;
#else
#include "nmhost/nmMessageSigning.h"
using Agent = orvana::CCryptoAgent;
#endif

#define VENK_TRACE_UNIT "OrvanaHost"

HMODULE g_hInstance = nullptr;

namespace {

int HostMain(int argc, char** argv) {
  const char* fn = "wWinMain";
  int exitCode = 0;
#if VENK_ENROLLMENT_HOST
  g_hInstance = venk::res::RegisterDaviroHostResources();
#else
  g_hInstance = venk::res::RegisterOrvanaHostResources();
#endif
  if (!g_hInstance) {
    VENK_TRACE_FAILED_A(fn, "GetModuleHandleW", -1, "NULL == g_hInstance");
    return 0;
  }
  // A token's PIN is asked in a window when a display is there.
  UseTokenPinDialog();
#if VENK_ENROLLMENT_HOST
  if (argc == 2 && strcasecmp(argv[1], "-i") == 0) {
    InstallCAChains();
    return 0;
  }
  auto table = EnrollmentDispatchTable();
#else
  auto table = SigningDispatchTable();
#endif
  std::unique_ptr<Agent> agent(new (std::nothrow) Agent());
  if (!agent) {
    VENK_TRACE_FAILED_A(fn, "new CScriptablePluginObject", -1, "NULL == g_pobjCryptoAgent");
    return 0;
  }
  if (HRESULT hr = SetTranslationMode(); hr != 0) {
    VENK_TRACE_FAILED_A(fn, "SetTranslationMode", hr, "VENK_OK != nResult");
    return -1;
  }
  // A browser that goes away closes our output; that must end the loop with a
  // failed write, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  HostContext<Agent> host{table, agent.get()};
  exitCode = MsgHandleProc(host, STDIN_FILENO, STDOUT_FILENO);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  TraceProviderStart();
  TraceEvent(TRACE_FLAG_INFO, "Host start");
  int exitCode = 0;
  try {
    exitCode = HostMain(argc, argv);
  } catch (...) {
    TraceEvent(TRACE_FLAG_ERROR, "Unexpected exception");
    exitCode = -1;
  }
  TraceProviderStop();
  return exitCode;
}
