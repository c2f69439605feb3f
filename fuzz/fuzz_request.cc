// The request envelope and argument readers over arbitrary text: whatever the
// request, the answer text is valid JSON and valid UTF-8 that names the
// function as parsed, and the in-place parse agrees with the library's.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/WellFormed.h"
#include "nmhost/JSONUtility.h"
#include "platform/kernel.h"

namespace {
std::string Printed(const cJSON* item) {
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), &cJSON_free);
  if (!text) abort();
  return text.get();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> fn, id;
  UniqueCJSON params;
  HRESULT hr = ParseRequestMsgToJSON(&fn, &params, text.c_str(), &id);
  if (hr == 0) {
    if (!fn || !params) abort();
    int count = JSONArgsCount(params.get());
    for (int i = -1; i <= count; ++i) {
      std::string s;
      bool b = false;
      int32_t n = 0;
      HRESULT a = ConverJSONArrayItemtoNULLEndString(i, params.get(), s);
      HRESULT c = ConverJSONArrayItemtobool(i, params.get(), b);
      HRESULT d = ConverJSONArrayItemtoint(i, params.get(), n);
      if ((i < 0 || i == count) && (a != 87 || c != 87 || d != 87)) abort();
    }
  } else if (hr != 87 && hr != 255) {
    abort();
  }
  // The in-place parse reads the same document as the library, whichever
  // strings it leaves where they lie.
  UniqueCJSON plain(cJSON_Parse(text.c_str()));
  for (size_t minimum : {size_t{0}, size_t{8}, kInPlaceMinimum}) {
    std::string buffer(text.c_str());
    UniqueCJSON inPlace = ParseJSONInPlace(buffer.data(), minimum);
    if (!plain != !inPlace) abort();
    if (plain && Printed(plain.get()) != Printed(inPlace.get())) abort();
  }
  // The error envelope must stay parseable whatever the name and id hold.
  std::string answer;
  ConvertJSONToResponseMsg(fn, id, nullptr, answer);
  if (!WellFormedUtf8(answer)) abort();
  UniqueCJSON parsed(cJSON_Parse(answer.c_str()));
  if (!parsed) abort();
  const char* echoed = cJSON_GetStringValue(cJSON_GetObjectItem(parsed.get(), "function"));
  if (!echoed) abort();
  // The name comes back as valid UTF-8: unchanged when it was, ill-formed
  // sequences replaced otherwise.
  if (!WellFormedUtf8(echoed)) abort();
  if (fn && WellFormedUtf8(*fn) && *fn != echoed) abort();
  return 0;
}
