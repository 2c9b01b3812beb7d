// Normalisation, splitting and building of file names on arbitrary UTF-16 text: no crash, no
// sanitizer report, and normalising a normal form changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <kovrane/base/file_name.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool keep = (data[0] & 1) != 0;
  WString text;
  for (size_t i = 1; i + 1 < size; i += 2) {
    const WChar unit = static_cast<WChar>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    text += unit;
  }

  WString once;
  if (KvFileName::FixPathName(once, text.c_str(), keep) == KvFileNameStatus::Ok) {
    WString twice;
    if (KvFileName::FixPathName(twice, once.c_str(), keep) != KvFileNameStatus::Ok ||
        twice != once) {
      abort();
    }
  }

  WString device, directory, basename, extension;
  KvFileName::ParseName(&device, &directory, &basename, &extension, text.c_str());
  WString built;
  KvFileName::BuildName(built, device.c_str(), directory.c_str(), basename.c_str(),
                        extension.c_str());
  KvFileName name;
  name.BuildName(device.c_str(), directory.c_str(), basename.c_str(), extension.c_str());
  name.SetName(text.c_str());
  (void)name.GetUri();
  return 0;
}
