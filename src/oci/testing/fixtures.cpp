#include "oci/testing/fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/child.h"
#include "base/http.h"
#include "oci/credentials.h"
#include "oci/digest.h"

namespace zv::ocitest {
namespace {

using ojson = nlohmann::ordered_json;

std::string gzipBytes(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One regular file "data" of the given content, as a tar stream.
std::string tarOf(const std::string& content) {
  char h[512] = {};
  std::snprintf(h, 100, "data");
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string tar(h, sizeof h);
  tar += content;
  tar.append((512 - content.size() % 512) % 512, '\0');
  tar.append(1024, '\0');
  return tar;
}

std::string readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("open " + path);
  std::string data;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  std::fclose(f);
  return data;
}

void writeTo(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("open " + path);
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("write " + path);
}

ojson descriptor(const std::string& mediaType, const std::string& bytes) {
  ojson d;
  d["mediaType"] = mediaType;
  d["digest"] = oci::DigestOf(bytes);
  d["size"] = bytes.size();
  return d;
}

std::string putBlob(const std::string& dir, const std::string& bytes) {
  std::string digest = oci::DigestOf(bytes);
  writeTo(dir + "/blobs/sha256/" + digest.substr(7), bytes);
  return digest;
}

}  // namespace

bool HaveProgram(const std::string& program) { return !base::LookPath(program).empty(); }

std::string BuildLayout(const std::string& dir, const std::vector<std::string>& platforms,
                        const std::vector<size_t>& layerSizes, unsigned seed, const std::string& tag) {
  std::filesystem::create_directories(dir + "/blobs/sha256");
  writeTo(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  std::mt19937_64 rng(seed);
  ojson entries = ojson::array();
  std::string topBytes;
  for (const std::string& platform : platforms) {
    std::string os = platform.substr(0, platform.find('/'));
    std::string rest = platform.substr(platform.find('/') + 1);
    std::string arch = rest.substr(0, rest.find('/'));
    std::string variant = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    ojson layers = ojson::array();
    ojson diffIDs = ojson::array();
    for (size_t size : layerSizes) {
      std::string content(size, '\0');
      for (size_t i = 0; i < size; i += 8) {
        uint64_t v = rng();
        std::memcpy(content.data() + i, &v, std::min<size_t>(8, size - i));
      }
      std::string tar = tarOf(content);
      diffIDs.push_back(oci::DigestOf(tar));
      std::string gz = gzipBytes(tar);
      putBlob(dir, gz);
      layers.push_back(descriptor("application/vnd.oci.image.layer.v1.tar+gzip", gz));
    }
    ojson config;
    config["architecture"] = arch;
    config["os"] = os;
    if (!variant.empty()) config["variant"] = variant;
    config["config"] = ojson::object();
    config["rootfs"] = {{"type", "layers"}, {"diff_ids", diffIDs}};
    std::string configBytes = config.dump();
    putBlob(dir, configBytes);
    ojson manifest;
    manifest["schemaVersion"] = 2;
    manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
    manifest["config"] = descriptor("application/vnd.oci.image.config.v1+json", configBytes);
    manifest["layers"] = layers;
    std::string manifestBytes = manifest.dump();
    putBlob(dir, manifestBytes);
    ojson entry = descriptor("application/vnd.oci.image.manifest.v1+json", manifestBytes);
    entry["platform"] = {{"architecture", arch}, {"os", os}};
    if (!variant.empty()) entry["platform"]["variant"] = variant;
    entries.push_back(entry);
    topBytes = manifestBytes;
  }
  ojson top;
  if (platforms.size() > 1) {
    ojson index;
    index["schemaVersion"] = 2;
    index["mediaType"] = "application/vnd.oci.image.index.v1+json";
    index["manifests"] = entries;
    topBytes = index.dump();
    putBlob(dir, topBytes);
    top = descriptor("application/vnd.oci.image.index.v1+json", topBytes);
  } else {
    top = descriptor("application/vnd.oci.image.manifest.v1+json", topBytes);
  }
  top["annotations"] = {{"org.opencontainers.image.ref.name", tag}};
  ojson layoutIndex;
  layoutIndex["schemaVersion"] = 2;
  layoutIndex["manifests"] = ojson::array({top});
  writeTo(dir + "/index.json", layoutIndex.dump());
  return oci::DigestOf(topBytes);
}

std::string NestLayout(const std::string& dir, const std::string& tag, const std::string& declared) {
  auto layoutIndex = ojson::parse(readFile(dir + "/index.json"));
  ojson inner = layoutIndex["manifests"].at(0);
  inner.erase("annotations");
  if (!declared.empty()) inner["mediaType"] = declared;
  ojson index;
  index["schemaVersion"] = 2;
  index["mediaType"] = "application/vnd.oci.image.index.v1+json";
  index["manifests"] = ojson::array({inner});
  std::string bytes = index.dump();
  putBlob(dir, bytes);
  ojson top = descriptor("application/vnd.oci.image.index.v1+json", bytes);
  top["annotations"] = {{"org.opencontainers.image.ref.name", tag}};
  layoutIndex["manifests"] = ojson::array({top});
  writeTo(dir + "/index.json", layoutIndex.dump());
  return oci::DigestOf(bytes);
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string AuthsConfig(const std::string& registry, const std::string& user, const std::string& password) {
  ojson j;
  j["auths"][registry]["auth"] = oci::Base64Encode(user + ":" + password);
  return j.dump();
}

std::unique_ptr<Registry> Registry::Start(RegistryOptions opts) {
  std::unique_ptr<Registry> r(new Registry());
  r->opts_ = opts;
  int port = FreePort();
  r->host_ = "127.0.0.1:" + std::to_string(port);
  std::string config = "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n";
  config += "storage:\n  filesystem:\n    rootdirectory: " + r->dir_.mkdir("storage") + "\n";
  config += "http:\n  addr: " + r->host_ + "\n";
  if (opts.tls) {
    r->cert_ = r->dir_.join("cert.pem");
    auto gen = zvtest::RunProgram(
        "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", r->dir_.join("key.pem"),
                    "-out", r->cert_, "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (gen.status != 0) throw std::runtime_error("openssl: " + gen.err);
    config += "  tls:\n    certificate: " + r->cert_ + "\n    key: " + r->dir_.join("key.pem") + "\n";
  }
  if (!opts.user.empty()) {
    auto h = zvtest::RunProgram("htpasswd", {"-Bbn", opts.user, opts.password});
    if (h.status != 0) throw std::runtime_error("htpasswd: " + h.err);
    r->dir_.write("htpasswd", h.out);
    config += "auth:\n  htpasswd:\n    realm: zv-test\n    path: " + r->dir_.join("htpasswd") + "\n";
  }
  r->authFile_ = r->dir_.write(
      "auth.json", opts.user.empty() ? std::string("{}") : AuthsConfig(r->host_, opts.user, opts.password));
  std::string configPath = r->dir_.write("config.yml", config);
  r->child_ = zvtest::Child::Start(
      "docker-registry",
      zvtest::RunOptions().withArgs({"serve", configPath}).withTimeout(std::chrono::hours(1)));
  // Ready once it accepts connections.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("docker-registry did not start: " + r->child_->err());
}

Registry::~Registry() {
  if (child_) {
    child_->signal(SIGKILL);
    child_->wait();
  }
}

std::string Registry::push(const std::string& layoutDir, const std::string& tag, const std::string& repo) {
  auto res = zvtest::RunProgram(
      "skopeo",
      zvtest::RunOptions()
          .withArgs({"copy", "--quiet", "--all", "--dest-tls-verify=false", "--dest-authfile", authFile_,
                     "oci:" + layoutDir + ":" + tag, "docker://" + host_ + "/" + repo + ":" + tag})
          .withTimeout(std::chrono::minutes(5)));
  return res.status == 0 ? std::string() : res.out + res.err;
}

struct StallingRegistry::Impl {
  Impl() {
    config_ = R"({"architecture":"amd64","os":"linux"})";
    manifest_ =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
        oci::DigestOf(config_) + R"(","size":)" + std::to_string(config_.size()) + R"(},"layers":[]})";
    server_.Get("/v2/app/manifests/v1", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/vnd.oci.image.manifest.v1+json");
    });
    server_.Get(R"(/v2/app/blobs/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(config_.size(), "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(config_.data(), 4);
                                 std::unique_lock lock(mu_);
                                 cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stop_; });
                                 return false;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave it running forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Impl() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    base::http::Transport::Default()->closeIdle();
    server_.stop();
    thread_.join();
  }

  std::string config_, manifest_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

StallingRegistry::StallingRegistry() : impl_(std::make_unique<Impl>()) {}
StallingRegistry::~StallingRegistry() = default;
std::string StallingRegistry::host() const { return "127.0.0.1:" + std::to_string(impl_->port_); }

struct LayoutRegistry::Impl {
  explicit Impl(std::string dir) : dir_(std::move(dir)) {
    server_.Get(R"(/v2/app/manifests/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string id = req.matches[1];
      std::string digest = id;
      if (!id.starts_with("sha256:")) {
        digest.clear();
        const ojson index = ojson::parse(readFile(dir_ + "/index.json"));
        for (const auto& m : index["manifests"])
          if (m.value("annotations", ojson::object()).value("org.opencontainers.image.ref.name", "") == id)
            digest = m["digest"].get<std::string>();
      }
      std::string bytes;
      if (!blob(digest, bytes)) {
        res.status = 404;
        res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})",
                        "application/json");
        return;
      }
      res.set_content(bytes, ojson::parse(bytes).value("mediaType", "application/json"));
    });
    server_.Get(R"(/v2/app/blobs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string bytes;
      if (!blob(req.matches[1], bytes)) {
        res.status = 404;
        return;
      }
      res.set_content(bytes, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave it running forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Impl() {
    base::http::Transport::Default()->closeIdle();
    server_.stop();
    thread_.join();
  }

  bool blob(const std::string& digest, std::string& bytes) const {
    if (!oci::ValidDigest(digest)) return false;
    try {
      bytes = readFile(dir_ + "/blobs/sha256/" + digest.substr(7));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  std::string dir_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

LayoutRegistry::LayoutRegistry(std::string dir) : impl_(std::make_unique<Impl>(std::move(dir))) {}
LayoutRegistry::~LayoutRegistry() = default;
std::string LayoutRegistry::host() const { return "127.0.0.1:" + std::to_string(impl_->port_); }

struct FakeEngine::Impl {
  explicit Impl(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("fake engine on " + path + ": " + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
  }
  ~Impl() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        // One connection at a time: a client that connects and says nothing
        // must not keep the next one (a ping allowed 2 s) waiting.
        pollfd in[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(in, 2, 500) <= 0 || in[1].revents) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

FakeEngine::FakeEngine(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
FakeEngine::~FakeEngine() = default;

}  // namespace zv::ocitest
