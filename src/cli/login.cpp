// The pasted token and the device code are secrets: neither is ever printed,
// put into an error text or handed to a child. A pasted token is read with echo
// off on a terminal (restored on every way out, Ctrl-C and SIGTERM included,
// because both end the command's context rather than the process), and through
// the shared answer reader otherwise, so answers piped in after it stay for the
// questions that follow (zv deploy asks some).
#include "cli/login.h"

#include <algorithm>
#include <functional>

#include "base/host.h"
#include "base/http_errors.h"
#include "base/terminal.h"
#include "base/text.h"
#include "cli/browser.h"
#include "cli/format.h"
#include "cli/prompt.h"
#include "cli/root.h"
#include "ui/link.h"
#include "ui/spinner.h"
#include "zvclient/client/client.h"
#include "zvclient/config/credentials.h"

namespace zv::cli {
namespace {

constexpr const char* kLoginLong =
    "Prompts for an API token and saves it under the current endpoint, so that later\n"
    "commands authenticate without --token or $ZV_TOKEN.\n"
    "\n"
    "Tokens are minted at /settings/api-tokens on the platform; login prints the link\n"
    "and offers to open it.\n"
    "\n"
    "With --device, login uses the RFC 8628 device-authorization flow instead: it\n"
    "prints a short code and a verification URL and waits for you to approve it in a\n"
    "browser, rather than reading a pasted token. That suits agent-driven or\n"
    "input-constrained use, because nothing has to prompt for, echo or relay the raw\n"
    "token text.";

constexpr size_t kMaxLabelRunes = 115;
constexpr std::chrono::seconds kMaxDeviceWait = std::chrono::minutes(15);
constexpr std::chrono::seconds kDefaultPollPause{5};

constexpr const char* kTimedOut = "timed out waiting for device authorization to be approved";

// Runs fn when it goes out of scope.
class Finally {
 public:
  explicit Finally(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> fn_;
};

// A URL as it may be shown and handed to the browser: a password in it is
// masked, and control characters (the endpoint may come from a cloned
// repository's project file) are written out, not obeyed.
std::string shownURL(const std::string& url) { return base::EscapeControls(base::http::Redacted(url)); }

// The opener of settings, behind checkBrowserURL.
std::function<base::Error(const std::string&)> checkedOpener(const Settings& settings) {
  return [&settings](const std::string& url) -> base::Error {
    ZV_TRY(checkBrowserURL(url));
    return settings.hooks.openBrowser(url);
  };
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Error checkBrowserURL(const std::string& url) {
  auto origin = base::http::ParseOrigin(url);
  if (!origin.ok() || (origin->scheme != "http" && origin->scheme != "https") ||
      !zvclient::client::SecretFlaw(url).empty())
    return base::newError("the address is not a plain http(s) URL");
  return {};
}

std::string tokenPageURLFor(const std::string& endpoint, const std::string& label) {
  std::string url = trimTrailingSlashes(endpoint) + "/settings/api-tokens";
  if (!label.empty()) url += "?" + formEscape("label") + "=" + formEscape(label);
  return url;
}

std::string tokenPageURL(const std::string& endpoint) {
  return tokenPageURLFor(endpoint, suggestedTokenLabel());
}

std::string suggestedTokenLabel() {
  auto host = base::HostName();
  if (!host.ok()) return "";
  return labelForHost(*host);
}

std::string labelForHost(std::string_view host) {
  std::string_view name = base::TrimSpace(host);
  if (size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(name)) words.emplace_back(w);
  std::string label = base::Join(words, " ");
  if (!namesAMachine(label)) return "";

  // Characters are code points; an invalid byte counts as one (and, in a label
  // that is cut, reads as U+FFFD, as a conversion to code points gives it).
  std::vector<uint32_t> runes;
  for (size_t i = 0; i < label.size();) {
    uint32_t r = 0;
    size_t n = base::decodeRune(label, i, r);
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    runes.push_back(r);
    i += n;
  }
  if (runes.size() > kMaxLabelRunes) {
    label.clear();
    for (size_t i = 0; i < kMaxLabelRunes; ++i) base::AppendRune(label, runes[i]);
  }
  return label + " (zv)";
}

bool namesAMachine(std::string_view name) {
  if (name.empty() || isContainerID(name)) return false;
  std::string lower(name);
  // Letter case folded: ASCII letters, and U+017F (long s), which folds to s.
  for (size_t at; (at = lower.find("\u017f")) != std::string::npos;) lower.replace(at, 2, "s");
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower != "localhost";
}

bool isContainerID(std::string_view name) {
  if (name.size() != 12 && name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The prompt goes out once echo is off: what is typed after it never shows.
base::Result<std::string> readSecret(const Command& cmd, bool console, std::string_view prompt) {
  const base::Context& ctx = cmd.Context();
  base::Writer& out = *cmd.IO().out;
  if (console) return base::ReadLineNoEcho(ctx, cmd.IO().in->fd(), [&] { return out.write(prompt); });
  ZV_TRY(out.write(prompt));
  std::string line;
  base::Error err = answerReader(cmd).readLine(line, ctx);
  if (line.empty()) return err ? err : base::ErrEndOfInput;
  if (line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::string> promptForToken(const Command& cmd, const Settings& settings,
                                         const std::string& endpoint, bool noBrowser) {
  base::Writer& out = *cmd.IO().out;
  const std::string url = tokenPageURL(endpoint);
  const std::string shown = shownURL(url);
  ZV_TRY(base::print(out, "Create an API token at:\n\n    {}\n\n", ui::LinkTo(out, shown, shown)));

  const base::Reader* in = cmd.IO().in;
  const bool console = in != nullptr && base::IsTerminalReader(*in);
  // The browser gets the URL as shown: a password in the endpoint stays out of its arguments.
  if (console) openIfEnabled(checkedOpener(settings), out, !noBrowser, shown);

  auto secret = readSecret(cmd, console, "Paste your token: ");
  ZV_TRY(out.write("\n"));
  if (!secret.ok()) return secret.error();
  std::string token(base::TrimSpace(*secret));
  if (token.empty()) return base::newError("no token entered");
  return token;
}

base::Status saveToken(const Command& cmd, const std::string& endpoint, const std::string& token) {
  ZV_ASSIGN_OR_RETURN(zvclient::config::Config store, zvclient::config::Load());
  ZV_TRY(store.SetToken(endpoint, token));
  auto path = zvclient::config::Path();
  return base::print(*cmd.IO().out, "Token saved for {} ({})\n", endpointText(endpoint),
                     path.ok() ? *path : std::string());
}

std::chrono::seconds deviceWaitLimit(int64_t expiresIn) {
  if (expiresIn <= 0 || expiresIn > kMaxDeviceWait.count()) return kMaxDeviceWait;
  return std::chrono::seconds(expiresIn);
}

std::chrono::seconds devicePollPause(int64_t interval) {
  if (interval <= 0) return kDefaultPollPause;
  // A longer pause than the longest wait would only be cut short by it.
  return std::chrono::seconds(std::min<int64_t>(interval, kMaxDeviceWait.count()));
}

base::Result<std::string> deviceLogin(const Command& cmd, const Settings& settings,
                                      const std::string& endpoint, bool noBrowser) {
  namespace client = zvclient::client;
  base::Writer& out = *cmd.IO().out;
  const base::Context& ctx = cmd.Context();

  auto host = base::HostName();
  auto started = client::StartDeviceAuth(ctx, endpoint, "zv", host.ok() ? *host : std::string());
  if (!started.ok()) return base::wrap("starting device authorization", started.error());
  const client::DeviceAuthorization& auth = *started;
  if (auth.DeviceCode.empty() || auth.UserCode.empty() || auth.VerificationURI.empty())
    return base::newError("platform returned an incomplete device authorization");

  // The code and the page come from the platform: shown, never obeyed.
  const std::string page = base::EscapeControls(auth.VerificationURI);
  ZV_TRY(base::print(out, "Go to:\n\n    {}\n\nand enter code:\n\n    {}\n\n", ui::LinkTo(out, page, page),
                     base::EscapeControls(auth.UserCode)));
  openIfEnabled(checkedOpener(settings), out, !noBrowser,
                auth.VerificationURIComplete.empty() ? auth.VerificationURI : auth.VerificationURIComplete);

  auto [waitCtx, release] = base::Context::WithTimeout(ctx, deviceWaitLimit(auth.ExpiresIn));
  Finally released([release = release] { release(); });
  const std::chrono::seconds pause = devicePollPause(auth.Interval);

  ui::Spinner spin = ui::Start(out, "Waiting for approval");
  spin.Elapsed();
  for (;;) {
    auto poll = client::PollDeviceAuthToken(waitCtx, endpoint, auth.DeviceCode);
    if (!poll.ok()) {
      if (base::is(waitCtx.err(), base::DeadlineExceeded) && !ctx.done()) {
        spin.Fail("Timed out");
        return base::newError(kTimedOut);
      }
      spin.Fail("Device authorization failed");
      return base::wrap("polling for approval", poll.error());
    }
    const std::string& status = poll->Status;
    if (status.empty()) {
      // An approval without a token would store nothing usable.
      if (!poll->Token || poll->Token->Token.empty()) {
        spin.Fail("Device authorization failed");
        return base::newError("polling for approval: the platform approved the login but sent no token");
      }
      // A line break in it would break the store's use on every later
      // command, an escape sequence would reach the terminal.
      if (std::string flaw = client::SecretFlaw(poll->Token->Token); !flaw.empty()) {
        spin.Fail("Device authorization failed");
        return base::errorf("the platform sent a token that holds {}; it was not stored", flaw);
      }
      spin.Done("Approved");
      return poll->Token->Token;
    }
    if (status == "denied") {
      spin.Fail("Denied");
      return base::newError("device authorization was denied");
    }
    if (status == "expired") {
      spin.Fail("Expired");
      return base::newError(
          "device authorization expired before it was approved; run `zv login --device` again");
    }
    if (status != "pending") {
      spin.Fail("Unexpected response");
      return base::errorf("unexpected device authorization status {}", base::quote(status));
    }
    if (base::Error err = settings.hooks.sleep(waitCtx, pause)) {
      // Ctrl-C or SIGTERM during a pause is a cancellation, not the wait limit.
      if (ctx.done()) {
        spin.Fail("Device authorization failed");
        return base::wrap("waiting for approval", ctx.err());
      }
      spin.Fail("Timed out");
      return base::newError(kTimedOut);
    }
  }
}

std::unique_ptr<Command> newLoginCmd(Settings& settings, const base::Streams&) {
  auto cmd = std::make_unique<Command>("login", "Store an API token for the platform endpoint", kLoginLong);
  cmd->Args = NoArgs();
  // The options' values live as long as the command's action.
  auto noBrowser = std::make_shared<bool>(false);
  auto device = std::make_shared<bool>(false);
  cmd->Flags().Bool(noBrowser.get(), "no-browser", "", false, "don't offer to open the token page");
  cmd->Flags().Bool(device.get(), "device", "", false,
                    "use the device-authorization flow (RFC 8628) instead of pasting a token");
  cmd->Run = [&settings, noBrowser, device](Command& self, const std::vector<std::string>&) -> base::Status {
    bool skipBrowser = *noBrowser;
    if (fromProject(self, "no-browser") && settings.project.NoBrowser) skipBrowser = true;
    const std::string& endpoint = settings.endpoint;
    // Found out before anything is asked or approved: the token could not be saved.
    if (base::Error store = unreadableStore())
      return base::wrapf(store, "cannot save a token for {}: {} \u2014 fix it, then run `zv login` again",
                         endpointText(endpoint), storeUnreadableText(store));
    auto token = *device ? deviceLogin(self, settings, endpoint, skipBrowser)
                         : promptForToken(self, settings, endpoint, skipBrowser);
    if (!token.ok()) return token.error();
    return saveToken(self, endpoint, *token);
  };
  return cmd;
}

}  // namespace zv::cli
