// Fast decoding of stream frames.
//
// A progress stream may carry millions of small frames; building a JSON tree
// for each one costs more than the transfer. This reader fills the frame
// straight from the parser's events. It handles the common shapes only: any
// member of an unexpected type makes it answer Unsure, and the caller then
// decodes the line the ordinary way, so both paths always agree.
#include <cstdint>
#include <limits>
#include <array>
#include <vector>

#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client::detail {

namespace {

using Json = nlohmann::json;

enum class Ctx { Top, Frame, Failure, Endpoints, Endpoint, Done };

// Members the reader knows; Unknown values are skipped whatever their shape.
enum class Slot {
  None, Unknown,
  Status, Service, Line, Ping, End, Failure, Endpoints,        // frame
  Reference, FailureURL,                                       // failure
  EpService, Protocol, Host, Port, TargetPort, Assigned, EdgeRouted, EpURL, HostUnknownReason  // endpoint
};

class FrameSax {
 public:
  FrameSax(ProgressFrame* progress, LogFrame* log) : progress_(progress), log_(log) {}

  bool unsure() const { return unsure_; }

  bool null() {
    if (skip_) return true;
    switch (ctx()) {
      case Ctx::Top: stack_.back() = Ctx::Done; return true;
      case Ctx::Endpoints: progress_->Endpoints.emplace_back(); return true;
      default: break;
    }
    take();  // the member was reset when its key arrived: null leaves it so
    return true;
  }
  bool boolean(bool v) {
    if (skip_) return true;
    Slot s = take();
    if (s == Slot::Unknown) return true;
    if (s == Slot::Ping) return set(progress_ ? progress_->Ping : log_->Ping, v);
    if (Endpoint* e = endpoint()) {
      if (s == Slot::Assigned) return set(e->Assigned, v);
      if (s == Slot::EdgeRouted) return set(e->EdgeRouted, v);
    }
    return giveUp();
  }
  bool number_integer(Json::number_integer_t v) { return integer(static_cast<int64_t>(v)); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return integer(static_cast<int64_t>(v));
    if (skip_) return true;
    return take() == Slot::Unknown ? true : giveUp();
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    if (skip_) return true;
    return take() == Slot::Unknown ? true : giveUp();
  }
  bool binary(Json::binary_t&) { return giveUp(); }
  bool string(Json::string_t& v) {
    if (skip_) return true;
    Slot s = take();
    switch (s) {
      case Slot::Unknown: return true;
      case Slot::Status: return assign(progress_->Status.value, v);
      case Slot::Service: return assign(progress_->Service, v);
      case Slot::Line: return assign(progress_ ? progress_->Line : log_->Line, v);
      case Slot::End: return assign(progress_ ? progress_->End : log_->End, v);
      case Slot::Reference: return assign(progress_->Failure->Reference, v);
      case Slot::FailureURL: return assign(progress_->Failure->URL, v);
      default: break;
    }
    if (Endpoint* e = endpoint()) {
      switch (s) {
        case Slot::EpService: return assign(e->Service, v);
        case Slot::Protocol: return assign(e->Protocol, v);
        case Slot::Host: e->Host.emplace(v); return true;
        case Slot::EpURL: e->URL.emplace(v); return true;
        case Slot::HostUnknownReason: e->HostUnknownReason.emplace(v); return true;
        default: break;
      }
    }
    return giveUp();
  }
  bool start_object(std::size_t) {
    if (skip_) return ++skip_, true;
    switch (ctx()) {
      case Ctx::Top: stack_.back() = Ctx::Done; stack_.push_back(Ctx::Frame); return true;
      case Ctx::Endpoints:
        progress_->Endpoints.emplace_back();
        stack_.push_back(Ctx::Endpoint);
        return true;
      default: break;
    }
    Slot s = take();
    if (s == Slot::Unknown) return ++skip_, true;
    if (s == Slot::Failure) {
      progress_->Failure.emplace();
      stack_.push_back(Ctx::Failure);
      return true;
    }
    return giveUp();
  }
  bool end_object() {
    if (skip_) return --skip_, true;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_) return ++skip_, true;
    if (ctx() == Ctx::Top || ctx() == Ctx::Endpoints) return giveUp();
    Slot s = take();
    if (s == Slot::Unknown) return ++skip_, true;
    if (s == Slot::Endpoints) {
      stack_.push_back(Ctx::Endpoints);
      return true;
    }
    return giveUp();
  }
  bool end_array() {
    if (skip_) return --skip_, true;
    stack_.pop_back();
    return true;
  }
  bool key(Json::string_t& k) {
    if (skip_) return true;
    slot_ = slotOf(k);
    reset(slot_);  // a repeated member: the last one counts, as in a tree
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  Ctx ctx() const { return stack_.back(); }
  Slot take() {
    Slot s = slot_;
    slot_ = Slot::None;
    return s;
  }
  bool giveUp() {
    unsure_ = true;
    return false;
  }
  static bool set(bool& out, bool v) {
    out = v;
    return true;
  }
  static bool assign(std::string& out, const std::string& v) {
    out = v;
    return true;
  }
  Endpoint* endpoint() {
    return ctx() == Ctx::Endpoint && progress_ && !progress_->Endpoints.empty() ? &progress_->Endpoints.back() : nullptr;
  }
  bool integer(int64_t v) {
    if (skip_) return true;
    Slot s = take();
    if (s == Slot::Unknown) return true;
    if (Endpoint* e = endpoint()) {
      if (s == Slot::Port) return e->Port = v, true;
      if (s == Slot::TargetPort) return e->TargetPort = v, true;
    }
    return giveUp();
  }

  Slot slotOf(const std::string& k) const {
    switch (ctx()) {
      case Ctx::Frame:
        if (k == "line") return Slot::Line;
        if (k == "ping") return Slot::Ping;
        if (k == "end") return Slot::End;
        if (!progress_) return Slot::Unknown;
        if (k == "status") return Slot::Status;
        if (k == "service") return Slot::Service;
        if (k == "failure") return Slot::Failure;
        if (k == "endpoints") return Slot::Endpoints;
        return Slot::Unknown;
      case Ctx::Failure:
        if (k == "reference") return Slot::Reference;
        if (k == "url") return Slot::FailureURL;
        return Slot::Unknown;
      case Ctx::Endpoint:
        if (k == "service") return Slot::EpService;
        if (k == "protocol") return Slot::Protocol;
        if (k == "host") return Slot::Host;
        if (k == "port") return Slot::Port;
        if (k == "targetPort") return Slot::TargetPort;
        if (k == "assigned") return Slot::Assigned;
        if (k == "edgeRouted") return Slot::EdgeRouted;
        if (k == "url") return Slot::EpURL;
        if (k == "hostUnknownReason") return Slot::HostUnknownReason;
        return Slot::Unknown;
      default:
        return Slot::Unknown;
    }
  }

  void reset(Slot s) {
    switch (s) {
      case Slot::Status: progress_->Status.value.clear(); break;
      case Slot::Service: progress_->Service.clear(); break;
      case Slot::Line: (progress_ ? progress_->Line : log_->Line).clear(); break;
      case Slot::Ping: (progress_ ? progress_->Ping : log_->Ping) = false; break;
      case Slot::End: (progress_ ? progress_->End : log_->End).clear(); break;
      case Slot::Failure: progress_->Failure.reset(); break;
      case Slot::Endpoints: progress_->Endpoints.clear(); break;
      case Slot::Reference: progress_->Failure->Reference.clear(); break;
      case Slot::FailureURL: progress_->Failure->URL.clear(); break;
      default:
        if (Endpoint* e = endpoint()) {
          switch (s) {
            case Slot::EpService: e->Service.clear(); break;
            case Slot::Protocol: e->Protocol.clear(); break;
            case Slot::Host: e->Host.reset(); break;
            case Slot::Port: e->Port.reset(); break;
            case Slot::TargetPort: e->TargetPort = 0; break;
            case Slot::Assigned: e->Assigned = false; break;
            case Slot::EdgeRouted: e->EdgeRouted = false; break;
            case Slot::EpURL: e->URL.reset(); break;
            case Slot::HostUnknownReason: e->HostUnknownReason.reset(); break;
            default: break;
          }
        }
    }
  }

  ProgressFrame* progress_;
  LogFrame* log_;
  // Frames nest four levels at most; deeper values are skipped or refused.
  struct Stack {
    std::array<Ctx, 8> at{Ctx::Top};
    size_t n = 1;
    Ctx& back() { return at[n - 1]; }
    Ctx back() const { return at[n - 1]; }
    void push_back(Ctx c) { at[n++] = c; }
    void pop_back() { --n; }
  } stack_;
  Slot slot_ = Slot::None;
  int skip_ = 0;
  bool unsure_ = false;
};

// A scanner for the plain subset of JSON that frames use: printable ASCII
// strings without escapes, integers, literals. It feeds the same events as
// the library's parser; anything outside the subset (or malformed) it leaves
// to that parser by answering Unsure.
class PlainScanner {
 public:
  enum class Result { Ok, Stopped, Unsure };

  PlainScanner(std::string_view in, FrameSax& sax) : p_(in.data()), end_(in.data() + in.size()), sax_(sax) {}

  Result run() {
    ws();
    Result r = value(0);
    if (r != Result::Ok) return r;
    ws();
    return p_ == end_ ? Result::Ok : Result::Unsure;
  }

 private:
  static constexpr int kMaxDepth = 32;

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool delimiter() const { return p_ == end_ || *p_ == ',' || *p_ == '}' || *p_ == ']' || *p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'; }
  static Result of(bool handlerOK) { return handlerOK ? Result::Ok : Result::Stopped; }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return delimiter();
  }

  // Reads a plain string into str_; false when it is not plain.
  bool plainString() {
    ++p_;  // opening quote
    const char* start = p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        str_.assign(start, p_);
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  Result value(int depth) {
    if (p_ == end_ || depth > kMaxDepth) return Result::Unsure;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"':
        if (!plainString()) return Result::Unsure;
        return of(sax_.string(str_));
      case 't': return literal("true") ? of(sax_.boolean(true)) : Result::Unsure;
      case 'f': return literal("false") ? of(sax_.boolean(false)) : Result::Unsure;
      case 'n': return literal("null") ? of(sax_.null()) : Result::Unsure;
      default: return number();
    }
  }

  Result number() {
    bool neg = *p_ == '-';
    if (neg) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    size_t n = static_cast<size_t>(p_ - digits);
    // Leading zeros, "-0", fractions, exponents and long numbers go to the library.
    if (n == 0 || n > 18 || (*digits == '0' && (n > 1 || neg)) || !delimiter()) return Result::Unsure;
    int64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + (*d - '0');
    if (neg) return of(sax_.number_integer(-v));
    return of(sax_.number_unsigned(static_cast<uint64_t>(v)));
  }

  Result object(int depth) {
    ++p_;
    if (!sax_.start_object(static_cast<std::size_t>(-1))) return Result::Stopped;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return of(sax_.end_object());
    }
    while (true) {
      if (p_ == end_ || *p_ != '"' || !plainString()) return Result::Unsure;
      if (!sax_.key(str_)) return Result::Stopped;
      ws();
      if (p_ == end_ || *p_ != ':') return Result::Unsure;
      ++p_;
      ws();
      if (Result r = value(depth); r != Result::Ok) return r;
      ws();
      if (p_ == end_) return Result::Unsure;
      if (*p_ == ',') {
        ++p_;
        ws();
        continue;
      }
      if (*p_ != '}') return Result::Unsure;
      ++p_;
      return of(sax_.end_object());
    }
  }

  Result array(int depth) {
    ++p_;
    if (!sax_.start_array(static_cast<std::size_t>(-1))) return Result::Stopped;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return of(sax_.end_array());
    }
    while (true) {
      if (Result r = value(depth); r != Result::Ok) return r;
      ws();
      if (p_ == end_) return Result::Unsure;
      if (*p_ == ',') {
        ++p_;
        ws();
        continue;
      }
      if (*p_ != ']') return Result::Unsure;
      ++p_;
      return of(sax_.end_array());
    }
  }

  const char* p_;
  const char* end_;
  FrameSax& sax_;
  std::string str_;
};

template <class Frame>
FastDecode fastDecode(std::string_view line, Frame& out, ProgressFrame* p, LogFrame* l) {
  {
    out = Frame();
    FrameSax sax(p, l);
    switch (PlainScanner(line, sax).run()) {
      case PlainScanner::Result::Ok: return FastDecode::Ok;
      // The handler met a shape it does not take: no parser would change that.
      case PlainScanner::Result::Stopped: return FastDecode::Unsure;
      case PlainScanner::Result::Unsure: break;
    }
  }
  out = Frame();
  FrameSax sax(p, l);
  bool ok;
  try {
    ok = Json::sax_parse(line.begin(), line.end(), &sax);
  } catch (const Json::exception&) {
    return FastDecode::Unsure;
  }
  if (ok) return FastDecode::Ok;
  return sax.unsure() ? FastDecode::Unsure : FastDecode::Fail;
}

}  // namespace

FastDecode decodeFrameFast(std::string_view line, ProgressFrame& out) {
  return fastDecode(line, out, &out, nullptr);
}

FastDecode decodeFrameFast(std::string_view line, LogFrame& out) { return fastDecode(line, out, nullptr, &out); }

}  // namespace zvclient::client::detail
