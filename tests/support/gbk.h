#pragma once
// Writes GBK fixtures readably: Gbk("图片") gives the GBK bytes of a UTF-8 literal. It uses iconv
// directly, so tests of the program's own converters do not check them against themselves.

#include <string>
#include <string_view>

namespace tessaly::testing {

std::string Gbk(std::string_view utf8);

}  // namespace tessaly::testing
