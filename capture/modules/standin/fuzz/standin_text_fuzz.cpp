// The texts the stand-in adapters take from their users (Fiberblaze filter
// expressions, NTPL statements) and the frames they then read: the input is
// a text, a newline, and a frame that every parsed expression is matched
// against.
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fb_filter.h"
#include "frame.h"
#include "ntpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *nl = static_cast<const uint8_t *>(memchr(data, '\n', size));
  const size_t text_len = nl ? (size_t)(nl - data) : size;
  std::string text(reinterpret_cast<const char *>(data), text_len);
  std::vector<uint8_t> frame(nl ? nl + 1 : data + size, data + size);
  standin::FrameView v;
  v.parse(frame.data(), (uint32_t)frame.size());
  standin::flow_hash(v, frame.data(), (uint32_t)frame.size());

  std::string why;
  if (auto e = standin::fb_parse_filter(text, &why)) e->match(v, false);

  std::map<std::string, standin::NtplMacro> macros;
  standin::NtplStatement def;
  standin::ntpl_parse("DefineMacro(\"mTcpDestPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]\")",
                      macros, &def, &why);
  macros[def.macro_name] = def.macro;
  standin::NtplStatement st;
  if (standin::ntpl_parse(text, macros, &st, &why) && st.expr) {
    st.expr->match(0, v, frame.data(), (uint32_t)frame.size(), false);
    st.expr->ports();
  }
  return 0;
}
