file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#include <cstdint>\n#include <span>\nstatic const uint8_t kData[] = {${bytes}0};\nextern const std::span<const uint8_t> ${SYM};\nconst std::span<const uint8_t> ${SYM}(kData, sizeof(kData) - 1);\n")
