// npcall LIBRARY METHOD [ARGS...] [:: METHOD [ARGS...]]...
//
// Loads an NPAPI plug-in library, makes one instance, takes its scriptable
// object and calls the methods in order on it (so a selection carries over to
// a signature), printing each result on its own line. An argument is a
// boolean (true, false), an integer, a number with a point, null, or else a
// string; prefix s: to pass any text as a string (s:true, s:2048). The method
// NP_Install runs the library's install entry point instead.
//
// Exit status: 0 every call answered true, 1 a call answered false (the
// exception and the object's "GetLastErrorDesc" go to standard error),
// 2 usage, 3 the library could not be loaded or started.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/nphost/NpHost.h"

using namespace venk::nphost;

namespace {

void AddArgument(Args& args, const std::string& word) {
  if (word.rfind("s:", 0) == 0) {
    args.Str(word.substr(2));
  } else if (word == "true" || word == "false") {
    args.Bool(word == "true");
  } else if (word == "null") {
    args.Null();
  } else {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(word.c_str(), &end, 10);
    if (!word.empty() && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX) {
      args.Int(static_cast<int32_t>(n));
      return;
    }
    double d = std::strtod(word.c_str(), &end);
    if (!word.empty() && *end == '\0' && word.find('.') != std::string::npos)
      args.Dbl(d);
    else
      args.Str(word);
  }
}

void Print(const Value& v) {
  switch (v.type()) {
    case NPVariantType_String:
      std::printf("%s\n", v.text().c_str());
      break;
    case NPVariantType_Bool:
      std::printf("%s\n", v.flag() ? "true" : "false");
      break;
    case NPVariantType_Int32:
      std::printf("%d\n", (*v).value.intValue);
      break;
    case NPVariantType_Double:
      std::printf("%g\n", (*v).value.doubleValue);
      break;
    case NPVariantType_Null:
      std::printf("null\n");
      break;
    default:
      std::printf("\n");
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: npcall LIBRARY METHOD [ARGS...] [:: METHOD [ARGS...]]...\n");
    return 2;
  }
  Library library(argv[1]);
  if (!library.loaded()) {
    std::fprintf(stderr, "npcall: %s\n", library.error().c_str());
    return 3;
  }
  if (NPError e = library.Start()) {
    std::fprintf(stderr, "npcall: the library refused to start (NPAPI error %d)\n", e);
    return 3;
  }
  int status = 0;
  {
    Instance instance(library);
    NPObject* object = nullptr;
    if (instance.New() != NPERR_NO_ERROR || !(object = instance.Scriptable())) {
      std::fprintf(stderr, "npcall: no scriptable object\n");
      library.Shutdown();
      return 3;
    }
    for (int i = 2; i < argc && status == 0;) {
      const std::string method = argv[i++];
      Args args;
      for (; i < argc && std::strcmp(argv[i], "::") != 0; ++i) AddArgument(args, argv[i]);
      if (i < argc) ++i;
      if (method == "NP_Install") {
        library.Install();
        continue;
      }
      Value result;
      if (Invoke(object, method, args, result)) {
        Print(result);
        continue;
      }
      status = 1;
      Value description;
      Args none;
      Invoke(object, "GetLastErrorDesc", none, description);
      std::fprintf(stderr, "%s: exception\n%s\n", method.c_str(), description.text().c_str());
    }
    ReleaseObject(object);
  }
  library.Shutdown();
  return status;
}
