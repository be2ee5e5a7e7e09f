// The bundle upload: the application is looked up under the state lock,
// which is then let go while the multipart body streams through the checker
// (upload.cpp); an accepted upload becomes a new revision with its plan.
#include <fmt/format.h>

#include "base/text.h"
#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

void Server::Impl::upload(Call& c) {
  const httplib::Request& req = c.req;
  httplib::Response& res = c.res;
  Application* app = nullptr;
  Refusal refusal = findApp(*c.token, c.arg(0), c.org(), app);
  if (!refusal) refusal = creditGate(app->organization);
  const std::string appOrg = app ? app->organization : "", appSlug = app ? app->slug : "";
  c.lock.unlock();
  // The body is read to its end in every case, so the connection stays in step.
  if (!req.is_multipart_form_data()) {
    if (c.reader) (*c.reader)([](const char*, size_t) { return true; });
    if (refusal) return send(res, refusal);
    return send(res, Refuse(400, "the upload must be a multipart/form-data body"));
  }
  UploadChecker check;
  bool ok = !c.reader || (*c.reader)(
                             [&](const httplib::MultipartFormData& part) {
                               if (!refusal) check.beginPart(UnquotePartName(part.name), part.filename);
                               return true;
                             },
                             [&](const char* data, size_t len) {
                               if (!refusal) check.data(data, len);
                               return true;
                             });
  if (refusal) return send(res, refusal);
  if (!ok) return send(res, Refuse(400, "the upload is not a well-formed multipart/form-data body"));
  auto checked = check.finish();
  if (!checked.ok()) return send(res, Refuse(400, checked.error().message()));
  CheckedUpload up = std::move(checked).value();

  c.lock.lock();
  app = appIn(appOrg, appSlug);
  if (!app) return send(res, Refuse(404, fmt::format("application {} not found", base::quote(appSlug))));
  const std::string dep = up.deployment.empty() ? "main" : up.deployment;
  if (const Revision* cur = CurrentRevision(*app, dep); cur && cur->digest == up.digest && !up.force) {
    return send(res, Refuse(409,
                            fmt::format("this upload matches revision #{} of {}/{}; nothing changed",
                                        cur->sequence, app->slug, dep),
                            {{"id", cur->id},
                             {"sequence", cur->sequence},
                             {"status", cur->status},
                             {"url", RevisionURL(base, *app, *cur)}}));
  }
  // A forced upload supersedes a revision of the same deployment still on its way.
  for (auto& r : app->revisions)
    if (up.force && r.deployment == dep && !r.plan.empty() && r.status != "deploying")
      finishNow(*app, r, "cancelled", "superseded by a forced re-upload");
  deployment(*app, dep);
  Revision r;
  r.id = state.nextId("rev");
  r.deployment = dep;
  r.sequence = app->nextSequence++;
  r.status = "pending";
  r.digest = up.digest;
  r.services = up.services;
  r.built = up.built;
  r.createdAt = NowText();
  Frame first;
  first.status = "pending";
  r.frames.push_back(first);
  app->revisions.push_back(std::move(r));
  Revision& rev = app->revisions.back();
  std::string fail = up.failAt.empty() ? failAt : up.failAt;
  plan(*app, rev, true, fail, endpointsFor(*app, dep, up.ports, rev.sequence));
  save();
  json answer = {{"id", rev.id},
                 {"sequence", rev.sequence},
                 {"status", rev.status},
                 {"digest", rev.digest},
                 {"url", RevisionURL(base, *app, rev)}};
  if (up.noURL) answer.erase("url");
  std::vector<std::string> warnings;
  if (up.partial)
    warnings.push_back("this revision carries only some services; the others keep running what they run now");
  if (const Organization* o = state.org(app->organization); o && o->balanceCents < 500)
    warnings.push_back(fmt::format("organization {} has {}.{:02} of credit left", o->slug,
                                   o->balanceCents / 100, o->balanceCents % 100));
  if (!warnings.empty()) answer["warning"] = fmt::format("{}", fmt::join(warnings, "; "));
  send(res, 201, answer);
}

}  // namespace devplatform
