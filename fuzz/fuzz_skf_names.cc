// Device name lists as a vendor library may answer them: the first four bytes
// are the size it gives for the list, the next four the size it claims after
// filling the buffer, the rest the list it writes (also the serial number of
// the device). Whatever the answers, the device layer reads only what it was
// given, and a device is connected only when the list names exactly one.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Orvana/KeyID.h"
#include "Orvana/SKFDevice.h"
#include "foundation/Misc.h"

using namespace orvana;

namespace {

ULONG g_sizeAnswer = 0;
ULONG g_sizeClaim = 0;
std::string g_list;
int g_connected = 0;

ULONG EnumDev(BOOL, char* szNameList, ULONG* pulSize) {
  if (szNameList == nullptr) {
    *pulSize = g_sizeAnswer;
    return SAR_OK;
  }
  std::memcpy(szNameList, g_list.data(), std::min<size_t>(g_list.size(), *pulSize));
  *pulSize = g_sizeClaim;
  return SAR_OK;
}

ULONG GetDevState(char*, ULONG* pulDevState) {
  *pulDevState = DEV_PRESENT_STATE;
  return SAR_OK;
}

ULONG ConnectDev(char*, DEVHANDLE* phDev) {
  ++g_connected;
  *phDev = &g_connected;
  return SAR_OK;
}

ULONG GetDevInfo(DEVHANDLE, DEVINFO* pDevInfo) {
  std::memcpy(pDevInfo->SerialNumber, g_list.data(),
              std::min(g_list.size(), sizeof pDevInfo->SerialNumber));
  pDevInfo->HWVersion = {'H', 'W'};
  return SAR_OK;
}

ULONG DisConnectDev(DEVHANDLE) {
  --g_connected;
  return SAR_OK;
}

ULONG ReadLE32(const uint8_t* p) {
  return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  g_sizeAnswer = ReadLE32(data);
  g_sizeClaim = ReadLE32(data + 4);
  g_list.assign(reinterpret_cast<const char*>(data + 8), size - 8);

  SKF_MODULE module;
  module.pstEntryPoints = std::make_unique<SKF_ENTRY_POINTS>();
  module.pstEntryPoints->SKF_EnumDev = EnumDev;
  module.pstEntryPoints->SKF_GetDevState = GetDevState;
  module.pstEntryPoints->SKF_ConnectDev = ConnectDev;
  module.pstEntryPoints->SKF_GetDevInfo = GetDevInfo;
  module.pstEntryPoints->SKF_DisConnectDev = DisConnectDev;

  std::string list;
  HRESULT hr = SkEnumDevice(&module, list);
  if (hr == S_OK) {
    // What the buffer held: the bytes written, zeros after them.
    std::string buffer = g_list.substr(0, g_sizeAnswer);
    buffer.resize(g_sizeAnswer, '\0');
    if (g_sizeClaim > g_sizeAnswer || g_sizeAnswer > SKF_MAX_NAME_LIST) abort();
    if (list.size() != g_sizeClaim - 2 || list.find('\0') != std::string::npos) abort();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] != (buffer[i] == '\0' ? '|' : buffer[i])) abort();
  }

  std::vector<std::string> names;
  if (hr == S_OK) SplitString(list.c_str(), names);
  SKF_DEVICE* device = nullptr;
  HRESULT hrDevice = SKGetDevice(&module, &device);
  if ((hrDevice == S_OK) != (hr == S_OK && names.size() == 1)) abort();
  if (hrDevice != S_OK) {
    if (device != nullptr || g_connected != 0 || module.lRefCount != 1) abort();
    return 0;
  }
  if (device == nullptr || g_connected != 1 || module.lRefCount != 2) abort();
  if (names[0] != device->pszDeviceName.get()) abort();

  std::u16string serial;
  if (GetDeviceSerialNumber(*device->pstDevInfo, serial) != S_OK) abort();
  if (serial.size() > sizeof device->pstDevInfo->SerialNumber) abort();
  if (serial.find(u'\0') != std::u16string::npos) abort();

  if (SkDisconnectDevice(device) != S_OK || device != nullptr) abort();
  if (g_connected != 0 || module.lRefCount != 1) abort();
  return 0;
}
