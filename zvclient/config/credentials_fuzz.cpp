// Feeds arbitrary bytes to Load as the credential file: it must fail cleanly or
// yield a store whose written form loads back to the same store.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "zvclient/config/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/zv-cred-fuzz-XXXXXX";
    std::string d = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    ::setenv("ZV_CONFIG_HOME", d.c_str(), 1);
    return d;
  }();
  {
    std::ofstream f(dir + "/credentials.json", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto c = zvclient::config::Load();
  if (!c.ok()) return 0;
  {
    std::ofstream f(dir + "/credentials.json", std::ios::binary | std::ios::trunc);
    f << zvclient::config::serialise(*c);
  }
  auto again = zvclient::config::Load();
  if (!again.ok() || again->Tokens != c->Tokens) std::abort();
  return 0;
}
