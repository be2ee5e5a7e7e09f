// The inside of the dev platform's server, shared by the files that hold its
// parts: the listener and dispatch (server.cpp), the route table (routes.cpp),
// who may reach what (access.cpp), the simulated build and rollout
// (simulation.cpp), the route handlers (routes_*.cpp), the streams
// (streams.cpp) and the pages and install files (pages.cpp).
//
// One mutex guards the state, the device logins and the simulation; the
// condition variable wakes streams when a revision gains frames and the
// simulator when a plan changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/devplatform/devplatform.h"
#include "tools/devplatform/faults.h"
#include "tools/devplatform/state.h"
#include "tools/devplatform/upload.h"

namespace devplatform {

using SteadyMs = int64_t;

// Milliseconds on the steady clock.
SteadyMs SteadyNow();

// A refusal: a status and a JSON body with `error`; status 0 lets the request through.
struct Refusal {
  int status = 0;
  nlohmann::json body;
  explicit operator bool() const { return status != 0; }
};

Refusal Refuse(int status, const std::string& message, nlohmann::json extra = nlohmann::json::object());

// The string member `key` of a JSON object; "" when absent or not a string.
std::string StringMember(const nlohmann::json& j, const char* key);

// 1 to 63 lower-case letters, digits and dashes, no dash at either end.
bool ValidSlug(const std::string& s);

struct DeviceLogin {
  std::string deviceCode;
  std::string userCode;
  std::string host;
  SteadyMs expires = 0;
  std::string state = "pending";  // pending, approved, denied, used
  std::string token;              // held from approval until the one poll that takes it
  std::string label;
};

struct ReleaseFile {
  Release release;
  std::string file;  // base name
  std::string sha256;
  int64_t size = 0;
};

// One request being answered by a route's handler.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::vector<std::string> args;  // the decoded segments that stood for the pattern's "{}" (and "*")
  std::string body;               // the whole body; empty for a route that streams its own
  const httplib::ContentReader* reader = nullptr;  // the body as it streams, for such a route; may be null
  devplatform::Token* token = nullptr;             // the caller, on routes that need a token
  std::unique_lock<std::mutex> lock;               // the state lock, held on routes that need a token
  bool noQuery = false;                            // a "noquery" fault met the request
  bool hostile = false;                            // a "hostile" fault met the request

  const std::string& arg(size_t i) const { return args[i]; }
  // A query parameter, or "" for every one under a "noquery" fault.
  std::string param(const std::string& name) const { return noQuery ? "" : req.get_param_value(name); }
  std::string org() const { return param("org"); }
  // The body as a JSON object (an empty body reads as {}), or nullopt.
  std::optional<nlohmann::json> jsonObject() const;
};

struct Server::Impl {
  Options opts;
  httplib::Server http;
  std::thread listener;
  std::thread simulator;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  State state;
  bool started = false;
  bool stopping = false;
  std::string base;
  std::string seedToken;
  std::string failAt;
  std::vector<DeviceLogin> devices;
  std::vector<ReleaseFile> releases;
  std::vector<RecordedRequest> requests;        // oldest first, at most kRequestLog
  std::set<std::pair<std::string, int>> peers;  // connections that sent a request (address, port)
  FaultTable faults;

  explicit Impl(Options o) : opts(std::move(o)) {}

  // ---- streams.cpp: the stream faults ----
  // Sets the frame count of the stream fault f in the counter of its kind.
  static void streamFault(const Fault& f, int& dropAfter, int& hangupAfter, int& silentAfter);
  // Holds a silent stream open until the server stops; false then (mu not held).
  bool holdSilent();

  // ---- server.cpp: answers, dispatch, faults ----
  void save();  // mu held
  void wait(std::chrono::milliseconds d);
  // Waits until the server stops (mu not held).
  void waitForStop();
  void send(httplib::Response& res, int status, const nlohmann::json& body);
  void send(httplib::Response& res, const Refusal& r) { send(res, r.status, r.body); }
  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req, const std::string& fault);
  // True when req came on a connection that already sent a request.
  bool reusedConnection(const httplib::Request& req);

  // ---- access.cpp (mu held) ----
  Refusal authorize(const httplib::Request& req, devplatform::Token*& out);
  bool orgVisible(const devplatform::Token& t, const std::string& org) const;
  bool appVisible(const devplatform::Token& t, const Application& a) const;
  Refusal orgFor(const devplatform::Token& t, const std::string& slug, Organization*& out);
  Refusal findApp(const devplatform::Token& t, const std::string& slug, const std::string& org,
                  Application*& out);
  Refusal findService(const devplatform::Token& t, const std::string& slug, const std::string& org,
                      bool retired, Service*& out);
  Application* appIn(const std::string& org, const std::string& slug);
  Revision* findRevision(Application& app, const std::string& id);
  Deployment& deployment(Application& app, const std::string& name);
  void accrue();
  Refusal creditGate(const std::string& orgSlug);
  // The application named by the call's first argument and `org`, or null once the refusal is sent.
  Application* callApp(Call& c);
  // That application and its revision named by the second argument; false once the refusal is sent.
  bool callRevision(Call& c, Application*& app, Revision*& rev);
  // The application, when it has the deployment the second argument names; null once the refusal is sent.
  Application* callDeployment(Call& c);

  // ---- simulation.cpp (mu held) ----
  std::string endSentence(const Application& app, const Revision& r) const;
  void applyFrame(Application& app, Revision& r, Frame f);
  void finishNow(Application& app, Revision& r, const std::string& status, const std::string& reason);
  std::vector<Endpoint> endpointsFor(const Application& app, const std::string& dep,
                                     const std::map<std::string, std::vector<PortSpec>>& ports, int64_t seq);
  void plan(Application& app, Revision& r, bool build, const std::string& fail,
            std::vector<Endpoint> endpoints);
  SteadyMs due();
  void simulate();  // the simulator thread; takes mu itself

  // ---- route handlers, one per row of the route table ----
  // routes_account.cpp
  void me(Call& c);
  void organizations(Call& c);
  void credit(Call& c);
  void limits(Call& c);
  // routes_applications.cpp
  void listApplications(Call& c);
  void createApplication(Call& c);
  void getApplication(Call& c);
  void getRevision(Call& c);
  void cancelRevision(Call& c);
  void detachRevision(Call& c);
  void activateDeployment(Call& c);
  void stopDeployment(Call& c);
  void setProtection(Call& c);
  // routes_services.cpp
  void engines(Call& c);
  void listServices(Call& c);
  void createService(Call& c);
  void getService(Call& c);
  void destroyService(Call& c);
  void restoreService(Call& c);
  void bindService(Call& c);
  void unbindService(Call& c);
  // routes_tokens.cpp
  void listTokens(Call& c);
  void mintToken(Call& c);
  void revokeToken(Call& c);
  // routes_device.cpp
  void beginDevice(Call& c);
  void pollDevice(Call& c);
  std::string decideDevice(const std::string& userCode, bool approve);  // mu held; "" when done
  // routes_upload.cpp
  void upload(Call& c);
  // streams.cpp
  void progress(Call& c);
  void logs(Call& c);
  // routes_admin.cpp
  void listFaults(Call& c);
  void addFault(Call& c);
  void clearFaults(Call& c);
  void adminDevice(Call& c);
  void adminOutcome(Call& c);
  void adminCredit(Call& c);
  void adminRequests(Call& c);
  void adminClearRequests(Call& c);
  void adminState(Call& c);
  // pages.cpp
  void home(Call& c);
  void devicePage(Call& c);
  void deviceDecision(Call& c);
  void applicationPage(Call& c);
  void failurePage(Call& c);
  void billingPage(Call& c);
  void installManifest(Call& c);
  void installFile(Call& c);
};

}  // namespace devplatform
