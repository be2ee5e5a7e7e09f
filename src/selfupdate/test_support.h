// Shared pieces of the self-update tests: archives built in memory, a plain
// loopback server whose answers a test sets route by route (and which records
// what it was asked), and scratch install directories.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // before the windows.h that archive.h brings in
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace zv::selfupdate::testing {

using namespace std::chrono_literals;

enum class Kind { File, Dir, Symlink, Hardlink };

struct Entry {
  std::string path;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::File;
};

// An archive with the entries in order: "tar.gz" or "zip".
inline std::string makeArchive(const std::vector<Entry>& entries, const std::string& format) {
  std::string out;
  archive* a = archive_write_new();
  if (format == "zip" || format == "zip-stored") {
    archive_write_set_format_zip(a);
    if (format == "zip-stored") archive_write_set_format_option(a, "zip", "compression", "store");
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0755);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_perm(en, 0777);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case Kind::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0755);
        archive_entry_set_hardlink(en, e.content.c_str());
        archive_entry_set_size(en, 0);
        break;
    }
    EXPECT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string tarGz(const std::vector<Entry>& entries) { return makeArchive(entries, "tar.gz"); }
inline std::string zip(const std::vector<Entry>& entries) { return makeArchive(entries, "zip"); }

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
// Windows keeps no permission bits to set.
inline void writeFile(const std::filesystem::path& p, const std::string& text, int = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
#else
inline void writeFile(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}
#endif

// The running test program's own file.
inline std::filesystem::path ownExecutable() {
#ifdef _WIN32
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self;
#else
  return "/proc/self/exe";
#endif
}

// An executable header for this system (the test program's own) followed by
// payload: what the install checks accept, with content a test can recognise.
inline std::string hostELF(const std::string& payload) {
  static const std::string header = [] {
    std::ifstream in(ownExecutable(), std::ios::binary);
#ifdef _WIN32
    std::string h(1024, '\0');  // the PE header follows the DOS stub
#else
    std::string h(64, '\0');
#endif
    in.read(h.data(), static_cast<std::streamsize>(h.size()));
    return h;
  }();
  return header + payload;
}

// The names in a directory, sorted.
inline std::vector<std::string> listDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A loopback server that answers each path as set, 404 with an empty body otherwise.
class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when set
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  ReleaseServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      bool found = false;
      {
        std::lock_guard lock(mu_);
        Seen s;
        s.path = req.path;
        for (const auto& [k, v] : req.headers) {
          std::string name = k;
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          s.headers[name] = v;
        }
        seen_.push_back(std::move(s));
        if (auto it = answers_.find(req.path); it != answers_.end()) {
          a = it->second;
          found = true;
        }
      }
      if (!found) {
        res.status = 404;
        return;
      }
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      res.set_content(a.body, "application/octet-stream");
    };
    http_.Get(".*", handle);
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ReleaseServer() {
    http_.stop();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  void set(const std::string& path, int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    set(path, std::move(a));
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.path);
    return out;
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Seen> seen_;                 // guarded by mu_
};

// A manifest body with one artifact.
inline std::string manifestJSON(const std::string& channel, const std::string& version, const std::string& os,
                                const std::string& arch, const std::string& file, const std::string& sha256,
                                const std::string& url) {
  return "{\"channel\":\"" + channel + "\",\"version\":\"" + version + "\",\"artifacts\":[{\"os\":\"" + os +
         "\",\"arch\":\"" + arch + "\",\"file\":\"" + file + "\",\"sha256\":\"" + sha256 +
         "\",\"size\":1,\"url\":\"" + url + "\"}]}";
}

}  // namespace zv::selfupdate::testing
