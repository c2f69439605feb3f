// The JSON envelope of host requests and responses.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/types.h"

struct CJSONDeleter {
  void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using UniqueCJSON = std::unique_ptr<cJSON, CJSONDeleter>;

// The parse failure code of malformed envelopes.
inline constexpr HRESULT kJsonParseFailed = 255;
inline constexpr HRESULT kJsonWrongType = MakeHr(0xA0073204);
inline constexpr HRESULT kJsonNoObject = MakeHr(0xA0073202);

// Value kinds of a response's "result".
enum ResponseValueKind : int {
  kValueFalse = 0,  // cJSON_False's number; a byte, zero or not
  kValueTrue = 1,
  kValueNumber = 3,
  kValueString = 4,
  kValueInt = 7,
};

// Any out-parameter may be null. The request id is copied before the function
// name.
HRESULT ParseRequestMsgToJSON(std::optional<std::string>* funcName, UniqueCJSON* params,
                              const char* requestText, std::optional<std::string>* randomId);

// The same for a request whose writable buffer the caller keeps while `params`
// lives: long strings are used where they lie instead of being copied.
HRESULT ParseRequestMsgToJSONInPlace(std::optional<std::string>* funcName, UniqueCJSON* params,
                                     char* requestText, std::optional<std::string>* randomId);
// String literals at least this long, without escapes, are used where they lie
// by the in-place parse; shorter ones cost less to copy than to track.
inline constexpr size_t kInPlaceMinimum = 256;
// The tree cJSON_Parse gives for `text`, but its strings of `minimum` bytes or
// more without escapes point into `text`, their closing quotes overwritten with
// NULs: the tree must not outlive the text.
UniqueCJSON ParseJSONInPlace(char* text, size_t minimum = kInPlaceMinimum);

HRESULT ConverJSONArrayItemtoNULLEndString(int index, const cJSON* array, std::string& out);
// The same text without a copy: it lives as long as `array`.
HRESULT JSONArrayItemText(int index, const cJSON* array, const char*& out);
HRESULT ConverJSONArrayItemtobool(int index, const cJSON* array, bool& out);
HRESULT ConverJSONArrayItemtoint(int index, const cJSON* array, int32_t& out);
// Number of elements of the "params" value, whatever its JSON type.
int JSONArgsCount(const cJSON* array);

// `value` is null for no value, else points at a byte (kinds 0, 1), a double
// (3), a NUL-terminated UTF-8 text (4) or an int32_t (7).
HRESULT ConstructResponseJSON(UniqueCJSON& response, const char* funcName, HRESULT errorcode,
                              int valueKind, const void* value);
// Always 0. With no response object the fixed error envelope is produced.
HRESULT ConvertJSONToResponseMsg(const std::optional<std::string>& funcName,
                                 const std::optional<std::string>& randomId, UniqueCJSON response,
                                 std::string& responseText);
