// Arbitrary bytes as a Compose file: loading and rendering must fail cleanly
// or succeed, never crash, hang or grow without bound; and whatever loads must
// render to text that loads again to the same rendering.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compose/compose.h"

namespace {

zv::compose::LoadOptions optionsFor(std::string content) {
  zv::compose::LoadOptions o;
  o.files.push_back({"/nonexistent-zv-fuzz/compose.yaml", std::move(content)});
  o.workingDir = "/nonexistent-zv-fuzz";
  o.environment = {{"HOME", "/home/fuzz"}, {"A", "1"}, {"EMPTY", ""}};
  o.profiles = {"*"};
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zv::compose;
  std::string rendered;
  {
    // Each model is dropped before the next is built, to keep the peak low.
    auto p = Load(base::Context::Background(), optionsFor(std::string(reinterpret_cast<const char*>(data), size)));
    if (!p.ok()) return 0;
    (void)DropUnusedResources(*p);
    auto r = Render(*p);
    if (!r.ok()) return 0;
    rendered = std::move(*r);
  }
  std::string again;
  {
    auto p = Load(base::Context::Background(), optionsFor(rendered));
    // The expansion limits may refuse what a range or an alias grew into.
    if (!p.ok() && p.error().message().find("more than") != std::string::npos) return 0;
    if (!p.ok()) {
      std::fprintf(stderr, "rendering does not load again: %s\n%s\n", p.error().message().c_str(), rendered.c_str());
      std::abort();
    }
    auto r = Render(*p);
    if (r.ok()) again = std::move(*r);
  }
  if (again != rendered) {
    std::fprintf(stderr, "rendering changed on a second load:\n%s\n---\n%s\n", rendered.c_str(), again.c_str());
    std::abort();
  }
  return 0;
}
