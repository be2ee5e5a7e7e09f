// A small program that stands in for zv in the self-update tests:
//   fake_zv version                              prints "zv <version>"
//   fake_zv update ENDPOINT [CHANNEL [OS ARCH]]  replaces itself as `zv update` does
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "selfupdate/update.h"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  base::FdWriter out(1), err(2);
  if (cmd == "version") {
    (void)base::print(out, "zv {}\n", FAKE_ZV_VERSION);
    return 0;
  }
  if (cmd == "update" && argc > 2) {
    zv::selfupdate::Updater u;
    u.Endpoint = argv[2];
    u.Version = FAKE_ZV_VERSION;
    u.Channel = argc > 3 ? argv[3] : "";
    if (argc > 5) {
      u.OS = argv[4];
      u.Arch = argv[5];
    }
    u.Out = &out;
    if (base::Status st = zv::selfupdate::Run(u, base::Context::Background()); !st.ok()) {
      (void)base::print(err, "zv: {}\n", st.error().message());
      return 1;
    }
    return 0;
  }
  (void)base::print(err, "usage: fake_zv version | update ENDPOINT [CHANNEL [OS ARCH]]\n");
  return 2;
}
