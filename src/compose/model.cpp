// The typed model and its canonical Value form, inverse of each other: a
// service is typed where the program needs fields and keeps the rest as a
// sorted Value mapping.
#include <algorithm>

#include "compose/compose.h"
#include "compose/internal.h"

namespace zv::compose {
namespace {

std::string text(const Value* v) { return v && v->isScalar() ? v->str() : std::string(); }

FileRef refFromValue(const Value& v) {
  FileRef r;
  if (v.isScalar()) {
    r.source = v.str();
    return r;
  }
  r.source = text(v.find("source"));
  r.target = text(v.find("target"));
  r.uid = text(v.find("uid"));
  r.gid = text(v.find("gid"));
  r.mode = text(v.find("mode"));
  return r;
}

Value refToValue(const FileRef& r) {
  Value m = Value::Map();
  if (!r.gid.empty()) m.set("gid", Value::String(r.gid));
  if (!r.mode.empty()) m.set("mode", Value::Plain(r.mode));
  m.set("source", Value::String(r.source));
  if (!r.target.empty()) m.set("target", Value::String(r.target));
  if (!r.uid.empty()) m.set("uid", Value::String(r.uid));
  return m;
}

std::vector<FileRef> refsFromValue(const Value* v) {
  std::vector<FileRef> out;
  if (v && v->isSeq())
    for (const Value& i : v->items()) out.push_back(refFromValue(i));
  return out;
}

Value refsToValue(const std::vector<FileRef>& refs) {
  Value s = Value::Seq();
  for (const FileRef& r : refs) s.push(refToValue(r));
  return s;
}

Value sortedMap(std::vector<Value::Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value m = Value::Map();
  m.entries() = std::move(entries);
  return m;
}

}  // namespace

void SortKeys(Value& v) {
  if (v.isMap()) {
    std::stable_sort(v.entries().begin(), v.entries().end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& e : v.entries()) SortKeys(e.second);
  } else if (v.isSeq()) {
    for (Value& i : v.items()) SortKeys(i);
  }
}

Service serviceFromValue(const std::string& name, Value v) {
  Service s;
  s.name = name;
  s.extra = Value::Map();
  s.extra.entries().reserve(v.entries().size());
  for (auto& [k, c] : v.entries()) {
    if (k == "image") {
      s.image = text(&c);
    } else if (k == "build" && c.isMap()) {
      Build b;
      b.extra = Value::Map();
      for (const auto& [bk, bc] : c.entries()) {
        if (bk == "context") b.context = text(&bc);
        else if (bk == "dockerfile") b.dockerfile = text(&bc);
        else if (bk == "dockerfile_inline") b.dockerfileInline = text(&bc);
        else if (bk == "target") b.target = text(&bc);
        else if (bk == "args" && bc.isMap()) {
          for (const auto& [ak, av] : bc.entries())
            b.args[ak] = av.isNull() ? std::nullopt : std::optional<std::string>(text(&av));
        } else if (bk == "additional_contexts" && bc.isMap()) {
          for (const auto& [ak, av] : bc.entries()) b.additionalContexts[ak] = text(&av);
        } else if (bk == "secrets" && bc.isSeq()) {
          b.secrets = refsFromValue(&bc);
        } else {
          b.extra.entries().emplace_back(bk, bc);
        }
      }
      s.build = std::move(b);
    } else if (k == "profiles" && c.isSeq()) {
      for (const Value& p : c.items()) s.profiles.push_back(text(&p));
    } else if (k == "secrets" && c.isSeq()) {
      s.secrets = refsFromValue(&c);
    } else if (k == "configs" && c.isSeq()) {
      s.configs = refsFromValue(&c);
    } else if (k == "depends_on" && c.isMap()) {
      for (const auto& [dk, dv] : c.entries()) {
        DependsOn d;
        if (const Value* x = dv.find("condition")) d.condition = text(x);
        if (const Value* x = dv.find("required")) d.required = text(x) != "false";
        if (const Value* x = dv.find("restart")) d.restart = text(x) == "true";
        s.dependsOn[dk] = d;
      }
    } else if (k == "networks" && c.isMap()) {
      for (const auto& [nk, nv] : c.entries()) s.networks[nk] = nv;
    } else if (k == "network_mode") {
      s.networkMode = text(&c);
    } else {
      s.extra.entries().emplace_back(std::move(k), std::move(c));
    }
  }
  return s;
}

Value serviceToValue(const Service& s) {
  std::vector<Value::Entry> e = s.extra.entries();
  if (!s.image.empty()) e.emplace_back("image", Value::String(s.image));
  if (s.build) {
    const Build& b = *s.build;
    std::vector<Value::Entry> be = b.extra.entries();
    be.emplace_back("context", Value::String(b.context));
    if (!b.dockerfile.empty()) be.emplace_back("dockerfile", Value::String(b.dockerfile));
    if (!b.dockerfileInline.empty()) be.emplace_back("dockerfile_inline", Value::String(b.dockerfileInline));
    if (!b.target.empty()) be.emplace_back("target", Value::String(b.target));
    if (!b.args.empty()) {
      Value a = Value::Map();
      for (const auto& [k, v] : b.args) a.entries().emplace_back(k, v ? Value::String(*v) : Value());
      be.emplace_back("args", std::move(a));
    }
    if (!b.additionalContexts.empty()) {
      Value a = Value::Map();
      for (const auto& [k, v] : b.additionalContexts) a.entries().emplace_back(k, Value::String(v));
      be.emplace_back("additional_contexts", std::move(a));
    }
    if (!b.secrets.empty()) be.emplace_back("secrets", refsToValue(b.secrets));
    e.emplace_back("build", sortedMap(std::move(be)));
  }
  if (!s.profiles.empty()) {
    Value p = Value::Seq();
    for (const auto& x : s.profiles) p.push(Value::String(x));
    e.emplace_back("profiles", std::move(p));
  }
  if (!s.secrets.empty()) e.emplace_back("secrets", refsToValue(s.secrets));
  if (!s.configs.empty()) e.emplace_back("configs", refsToValue(s.configs));
  if (!s.dependsOn.empty()) {
    Value d = Value::Map();
    for (const auto& [k, v] : s.dependsOn) {
      Value m = Value::Map();
      m.set("condition", Value::String(v.condition));
      m.set("required", Value::Plain(v.required ? "true" : "false"));
      if (v.restart) m.set("restart", Value::Plain("true"));
      d.entries().emplace_back(k, std::move(m));
    }
    e.emplace_back("depends_on", std::move(d));
  }
  if (!s.networks.empty()) {
    Value n = Value::Map();
    for (const auto& [k, v] : s.networks) n.entries().emplace_back(k, v);
    e.emplace_back("networks", std::move(n));
  }
  if (!s.networkMode.empty()) e.emplace_back("network_mode", Value::String(s.networkMode));
  return sortedMap(std::move(e));
}

Resource resourceFromValue(const Value& v) {
  Resource r;
  r.extra = Value::Map();
  for (const auto& [k, c] : v.entries()) {
    if (k == "name") r.name = text(&c);
    else if (k == "external") r.external = text(&c) == "true";
    else r.extra.entries().emplace_back(k, c);
  }
  return r;
}

Value resourceToValue(const Resource& r) {
  std::vector<Value::Entry> e = r.extra.entries();
  if (!r.name.empty()) e.emplace_back("name", Value::String(r.name));
  if (r.external) e.emplace_back("external", Value::Plain("true"));
  return sortedMap(std::move(e));
}

FileObject fileObjectFromValue(const Value& v) {
  FileObject f;
  f.extra = Value::Map();
  for (const auto& [k, c] : v.entries()) {
    if (k == "name") f.name = text(&c);
    else if (k == "file") f.file = text(&c);
    else if (k == "environment") f.environment = text(&c);
    else if (k == "content") f.content = text(&c);
    else if (k == "external") f.external = text(&c) == "true";
    else f.extra.entries().emplace_back(k, c);
  }
  return f;
}

Value fileObjectToValue(const FileObject& f, bool isSecret) {
  std::vector<Value::Entry> e = f.extra.entries();
  if (!f.name.empty()) e.emplace_back("name", Value::String(f.name));
  if (!f.file.empty()) e.emplace_back("file", Value::String(f.file));
  if (!f.environment.empty()) e.emplace_back("environment", Value::String(f.environment));
  if (f.content && !isSecret && f.environment.empty()) e.emplace_back("content", Value::String(*f.content));
  if (f.external) e.emplace_back("external", Value::Plain("true"));
  return sortedMap(std::move(e));
}

}  // namespace zv::compose
