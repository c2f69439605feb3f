// A USB key vendor's SKF library, simulated for tests. What it answers comes
// from the file named by $VENK_SKFSIM_CONFIG, read again on every call:
//
//   device <name> <state> <serial as hex, or ->   a device (listed whatever its state)
//   fail <call> <SKF error, hex>                  calls: EnumDevSize EnumDevList
//                                                 GetDevState ConnectDev GetDevInfo
//                                                 DisConnectDev
//   listsize <n>       size answered by the size query
//   list <hex>         bytes written by the listing call instead of the names
//   listclaim <n>      size the listing call reports back
//   log <path>         one line per call appended, "unload" when unloaded
//
// Builds with SKFSIM_WITHOUT_<function> leave that export out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Orvana/SKFDevice.h"

using orvana::DEVHANDLE;
using orvana::DEVINFO;

namespace {

[[maybe_unused]] constexpr ULONG SAR_INVALIDHANDLEERR = 0x0A000005;
[[maybe_unused]] constexpr ULONG SAR_INVALIDPARAMERR = 0x0A000006;
[[maybe_unused]] constexpr ULONG SAR_BUFFER_TOO_SMALL = 0x0A000020;
[[maybe_unused]] constexpr ULONG SAR_DEVICE_REMOVED = 0x0A000023;

struct Device {
  std::string name;
  ULONG state = 0;
  std::string serial;
};

struct Config {
  std::vector<Device> devices;
  std::map<std::string, ULONG> failures;
  std::optional<ULONG> listSize;
  std::optional<std::string> list;
  std::optional<ULONG> listClaim;
  std::string log;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

Config Load() {
  Config config;
  const char* path = getenv("VENK_SKFSIM_CONFIG");
  std::ifstream in(path ? path : "");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "device") {
      Device device;
      std::string serial;
      words >> device.name >> device.state >> serial;
      device.serial = FromHex(serial);
      config.devices.push_back(device);
    } else if (key == "fail") {
      std::string call, code;
      words >> call >> code;
      config.failures[call] = static_cast<ULONG>(std::stoul(code, nullptr, 16));
    } else if (key == "listsize") {
      ULONG n = 0;
      words >> n;
      config.listSize = n;
    } else if (key == "list") {
      std::string hex;
      words >> hex;
      config.list = FromHex(hex);
    } else if (key == "listclaim") {
      ULONG n = 0;
      words >> n;
      config.listClaim = n;
    } else if (key == "log") {
      words >> config.log;
    }
  }
  return config;
}

void Log(const Config& config, const std::string& text) {
  if (config.log.empty()) return;
  std::ofstream(config.log, std::ios::app) << text << "\n";
}

ULONG Failure(const Config& config, const char* call) {
  auto it = config.failures.find(call);
  return it == config.failures.end() ? 0 : it->second;
}

const Device* Find(const Config& config, const char* name) {
  for (const Device& device : config.devices)
    if (name && device.name == name) return &device;
  return nullptr;
}

// A handle is the device's position in the list, plus one.
const Device* FromHandle(const Config& config, DEVHANDLE handle) {
  auto index = reinterpret_cast<uintptr_t>(handle);
  if (index == 0 || index > config.devices.size()) return nullptr;
  return &config.devices[index - 1];
}

[[gnu::destructor]] void OnUnload() { Log(Load(), "unload"); }

}  // namespace

extern "C" {

#ifndef SKFSIM_WITHOUT_SKF_EnumDev
ULONG SKF_EnumDev(BOOL bPresent, char* szNameList, ULONG* pulSize) {
  Config config = Load();
  Log(config, szNameList ? "EnumDev list" : "EnumDev size");
  if (bPresent != TRUE || pulSize == nullptr) return SAR_INVALIDPARAMERR;
  if (ULONG e = Failure(config, szNameList ? "EnumDevList" : "EnumDevSize")) return e;
  std::string list;
  if (config.list) {
    list = *config.list;
  } else {
    for (const Device& device : config.devices) list += device.name + '\0';
    list += '\0';
  }
  if (szNameList == nullptr) {
    *pulSize = config.listSize.value_or(static_cast<ULONG>(list.size()));
    return 0;
  }
  // Writes no more than it was given room for, but may claim anything.
  std::memcpy(szNameList, list.data(), std::min<size_t>(list.size(), *pulSize));
  if (!config.listClaim && *pulSize < list.size()) {
    *pulSize = static_cast<ULONG>(list.size());
    return SAR_BUFFER_TOO_SMALL;
  }
  *pulSize = config.listClaim.value_or(static_cast<ULONG>(list.size()));
  return 0;
}
#endif

#ifndef SKFSIM_WITHOUT_SKF_GetDevState
ULONG SKF_GetDevState(char* szDevName, ULONG* pulDevState) {
  Config config = Load();
  Log(config, std::string("GetDevState ") + (szDevName ? szDevName : "(null)"));
  if (ULONG e = Failure(config, "GetDevState")) return e;
  const Device* device = Find(config, szDevName);
  if (!device || !pulDevState) return SAR_INVALIDPARAMERR;
  *pulDevState = device->state;
  return 0;
}
#endif

#ifndef SKFSIM_WITHOUT_SKF_ConnectDev
ULONG SKF_ConnectDev(char* szName, DEVHANDLE* phDev) {
  Config config = Load();
  Log(config, std::string("ConnectDev ") + (szName ? szName : "(null)"));
  if (ULONG e = Failure(config, "ConnectDev")) return e;
  const Device* device = Find(config, szName);
  if (!device || !phDev) return SAR_INVALIDPARAMERR;
  if (device->state != 1) return SAR_DEVICE_REMOVED;
  *phDev = reinterpret_cast<DEVHANDLE>(static_cast<uintptr_t>(device - config.devices.data()) + 1);
  return 0;
}
#endif

#ifndef SKFSIM_WITHOUT_SKF_GetDevInfo
ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  Config config = Load();
  const Device* device = FromHandle(config, hDev);
  Log(config, "GetDevInfo " + (device ? device->name : "(bad handle)"));
  if (ULONG e = Failure(config, "GetDevInfo")) return e;
  if (!device || !pDevInfo) return SAR_INVALIDHANDLEERR;
  // The caller hands over a cleared structure.
  const auto* bytes = reinterpret_cast<const unsigned char*>(pDevInfo);
  if (std::any_of(bytes, bytes + sizeof(DEVINFO), [](unsigned char b) { return b != 0; }))
    return SAR_INVALIDPARAMERR;
  pDevInfo->Version = {1, 0};
  std::snprintf(pDevInfo->Manufacturer, sizeof pDevInfo->Manufacturer, "Simulated keys");
  std::snprintf(pDevInfo->Issuer, sizeof pDevInfo->Issuer, "Simulated issuer");
  std::snprintf(pDevInfo->Label, sizeof pDevInfo->Label, "%s", device->name.c_str());
  std::memcpy(pDevInfo->SerialNumber, device->serial.data(),
              std::min(device->serial.size(), sizeof pDevInfo->SerialNumber));
  // Printable bytes right after the serial number catch a reader that overruns it.
  pDevInfo->HWVersion = {'H', 'W'};
  pDevInfo->FirmwareVersion = {'F', 'W'};
  pDevInfo->AlgSymCap = 0x41414141;
  pDevInfo->TotalSpace = 0x10000;
  return 0;
}
#endif

#ifndef SKFSIM_WITHOUT_SKF_DisConnectDev
ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  Config config = Load();
  const Device* device = FromHandle(config, hDev);
  Log(config, "DisConnectDev " + (device ? device->name : "(bad handle)"));
  if (ULONG e = Failure(config, "DisConnectDev")) return e;
  return device ? 0 : SAR_INVALIDHANDLEERR;
}
#endif

// Resolved by the loader but never called.
ULONG SKF_VerifyPIN() { return SAR_INVALIDPARAMERR; }
ULONG SKF_CloseHandle() { return SAR_INVALIDPARAMERR; }

}  // extern "C"
