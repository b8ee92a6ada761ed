// Installed applications: naming, manifests in the object center, uploads, single files,
// listings, uninstall, and the entry pages.
//
// References: an application object holds one reference per manifest slot (entry or file) to
// the slot's content id; every change of the manifest moves references accordingly, and the
// manifest is always stored before a reference is dropped.
#include "app/apps.h"

#include <chrono>
#include <exception>

#include "luaApi/luaApi.h"
#include "platform/tmpl/tmpl.h"
#include "pub/cache/cache.h"
#include "pub/format.h"
#include "pub/store.h"

namespace tavmira::app {

namespace {

namespace mmpub = mimei::mmpub;

// Closes a file session on every way out.
struct MFSession {
  // Borrowed, so the bus must outlive this guard.
  Bus* bus;
  std::string sid;
  ~MFSession() {
    // A destructor cannot report an error, so a failed close is just logged.
    if (auto st = bus->MFClose(sid); !st) Log().Debug("MFClose %s: %s", sid, st.error().String());
  }
};

// Each content id the manifest refers to, once per slot.
void Count(const Manifest& m, std::map<std::string, int64_t>& counts, int64_t d) {
  (void)m.Travel([&counts, d](const std::string& id) {
    // UploadApp counts the old manifest with -1 and the new one with +1. With old slots A, B and
    // new slots B, C the result is A -1, B 0, C +1, so content kept by both has no reference
    // moved.
    counts[id] += d;
    return Status{};
  });
}

// A negative count drops that many references, a positive one adds them, and zero does neither.
// Failures are ignored here because the manifest is already stored by then.
void ApplyCounts(Bus& bus, const std::string& app, const std::map<std::string, int64_t>& counts) {
  for (const auto& [id, n] : counts) {
    for (int64_t k = 0; k < -n; k++) (void)bus.DelRef(app, {id});
    for (int64_t k = 0; k < n; k++) (void)bus.AddRef(app, {id});
  }
}

Value InfoValue(const std::shared_ptr<const mmpub::MiMeiInfo>& info) {
  // Stands in when there is no info, so that a template finds the usual fields, empty, instead of
  // a missing value.
  mmpub::MiMeiInfo empty;
  return pv::ToValue(info ? *info : empty);
}

const pv::RecordDesc* ManifestDotDesc() {
  // Built once and never freed, because the records made by DataValue keep pointing to it. The
  // order of the fields is the order in which DataValue must fill them.
  static const pv::RecordDesc* d = new pv::RecordDesc{
      "Manifest",
      {pv::FieldDesc{"Name2ID", pv::TypeOf<std::map<std::string, std::string>>()},
       pv::FieldDesc{"EntryTemplate", pv::TypeOf<std::map<std::string, std::string>>()},
       pv::FieldDesc{"GetIdByName", new pv::TypeDesc{pv::TypeKind::Func}}}};
  return d;
}

// The dot of an entry template.
Value DataValue(const AppData& d) {
  auto req = pv::ToValue(d.Request);
  auto p = std::make_shared<pv::Map>();
  const Param& pa = *d.Param;
  p->emplace_back(Value("Ver"), Value(pa.Ver));
  p->emplace_back(Value("AppID"), Value(pa.AppID));
  p->emplace_back(Value("Entry"), Value(pa.Entry));
  p->emplace_back(Value("MID"), Value(pa.MID));
  p->emplace_back(Value("MMInfo"), InfoValue(pa.MMInfo));
  auto c = std::make_shared<pv::Callable>();
  c->name = "GetIdByName";
  c->params = {pv::TypeOf<std::string>()};
  c->results = {pv::TypeOf<std::string>()};
  // Holds the manifest through its own shared pointer, so the call stays valid for as long as a
  // template value keeps it. A missing argument or one that is no text counts as an empty name.
  c->fn = [man = d.M](std::span<const Value> a) -> Result<std::vector<Value>> {
    std::string n = a.empty() || a[0].kind() != pv::Kind::Text ? "" : a[0].AsText();
    return std::vector<Value>{Value(man->GetIdByName(n))};
  };
  // A record, so that the template calls GetIdByName as a method of .M.
  auto m = pv::NewRecord(ManifestDotDesc());
  // Filled by position: this order must match the fields in ManifestDotDesc.
  m->fields = {pv::ToValue(d.M->Name2ID), pv::ToValue(d.M->EntryTemplate), Value(c)};
  auto out = std::make_shared<pv::Map>();
  out->emplace_back(Value("Request"), req);
  out->emplace_back(Value("Param"), Value(p));
  out->emplace_back(Value("Uid"), Value(d.Uid));
  out->emplace_back(Value("M"), Value(m));
  return Value(out);
}

// A missing key reads as an empty text and, unlike operator[], is not added to the map.
std::string Get(const TextMap& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

}  // namespace

// Null stays null. The result is a copy, so callers may pass the address of a local App.
std::shared_ptr<api::App> ToApiApp(const App* a) {
  if (!a) return nullptr;
  return std::make_shared<api::App>(api::App{a->ID, a->Name, a->Author, a->release, a->last});
}

Result<std::string> Apps::AppID(const std::string& uid, const std::string& app) {
  // Any text of 27 characters is taken as an id without a lookup, and anything else as a name. The
  // id for a name is computed from the user and the name; UploadApp and preParam pass CreateMID
  // the same arguments and so reach the same object.
  if (app.size() == 27) return app;
  return mmpub::CreateMID(uid, "", "app", app, 1);
}

Result<Manifest> Apps::getManifest(const std::string& uid, const std::string& id,
                                   const std::string& ver) {
  // The object center names the current file "cur" only.
  auto sid = bus_->OpenMM(uid, id, ver.empty() ? "cur" : ver);
  if (!sid) return pub::Fail(sid.error());
  // Declared right after the session opens, so each return below closes it.
  MFSession close{bus_, *sid};
  auto data = bus_->MFGetData(*sid, 0, -1);
  if (!data) return pub::Fail(data.error());
  auto m = Manifest::FromStored(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!m) return pub::Fail(m.error());
  // The stored form holds just the two maps, so the lookup by stem is rebuilt here. This also
  // fails when two files share a stem, and then the manifest is not handed out.
  if (auto st = m->initName2ID(); !st) return pub::Fail(st.error());
  return m;
}

Status Apps::writeManifest(const std::string& uid, const std::string& id, const Manifest& m) {
  // Writes go to the current file; there is no way here to change a named version.
  auto sid = bus_->OpenMM(uid, id, "cur");
  if (!sid) return pub::Fail(sid.error());
  MFSession close{bus_, *sid};
  return bus_->MFSetObject(*sid, pv::ToValue(m));
}

Status Apps::setManifest(const std::string& uid, const std::string& id, const Manifest& m) {
  if (auto st = writeManifest(uid, id, m); !st) return st;
  // The cache is optional and is filled after the write succeeded, so it does not get a manifest
  // that was not stored. It receives its own copy, and a failed put is no error.
  if (cache_)
    (void)cache_->CachePut("apmani" + id + "cur", std::make_shared<const Manifest>(m),
                           std::chrono::minutes(30));
  return {};
}

Result<App> Apps::getAppByID(const std::string&, const std::string& id) {
  auto info = bus_->ReadMiMeiInfo(id);
  // The error is passed on as it came, because UploadApp tells a missing application from other
  // failures by ErrNoMiMei.
  if (!info) return pub::Fail(info.error());
  App a{id, (*info)->Mark, (*info)->Author, "", ""};
  auto rel = bus_->GetVerByName(id, "release");
  if (!rel) return pub::Fail(rel.error());
  auto last = bus_->GetVerByName(id, "last");
  if (!last) return pub::Fail(last.error());
  a.release = *rel;
  a.last = *last;
  return a;
}

Result<App> Apps::GetApp(const std::string& uid, const std::string& app) {
  auto id = AppID(uid, app);
  if (!id) return pub::Fail(id.error());
  return getAppByID(uid, *id);
}

Result<std::shared_ptr<api::App>> Apps::GetAppInfo(const std::string& uid, const std::string& app) {
  auto a = GetApp(uid, app);
  if (!a) return pub::Fail(a.error());
  return ToApiApp(&*a);
}

Result<Texts> Apps::GetUserAppNames(const std::string& uid) {
  return bus_->GetMarkByIndex(uid, "", "app");
}

Result<std::vector<std::shared_ptr<api::App>>> Apps::GetApps(const std::string& uid,
                                                             const Texts& apps) {
  // An empty list means all applications of the user. One that cannot be read fails the whole
  // call, so a caller does not get a partial list.
  Texts names = apps;
  if (names.empty()) {
    auto n = GetUserAppNames(uid);
    if (!n) return pub::Fail(n.error());
    names = std::move(*n);
  }
  std::vector<std::shared_ptr<api::App>> out;
  for (const auto& n : names) {
    auto a = GetAppInfo(uid, n);
    if (!a) return pub::Fail(a.error());
    out.push_back(*a);
  }
  return out;
}

Result<Texts> Apps::GetAppVers(const std::string& uid, const std::string& app) {
  auto id = AppID(uid, app);
  if (!id) return pub::Fail(id.error());
  // The version names are the field names of one hash per application in the system database.
  auto keys = bus_->GetSysDataer().HKeys("mmversion" + *id);
  if (!keys) return pub::Fail(keys.error());
  Texts out;
  for (const auto& k : *keys) out.emplace_back(k.begin(), k.end());
  return out;
}

Result<Manifest> Apps::GetAppPackageByVer(const std::string& uid, const std::string& app,
                                          const std::string& ver) {
  auto id = AppID(uid, app);
  if (!id) return pub::Fail(id.error());
  // An empty version ends up as the current package, through getManifest.
  return getManifest(uid, *id, ver);
}

std::string Apps::GetScript(const std::string& id) {
  auto d = bus_->GetMacFileData(id, 0, -1);
  // A failed read is logged and gives an empty text, so callers cannot tell it from empty content:
  // a page then shows an empty script instead of failing.
  if (!d) {
    Log().Error("GetScript id=%s err=%s", id, d.error().String());
    return "";
  }
  return std::string(d->begin(), d->end());
}

Result<std::shared_ptr<api::App>> Apps::UploadApp(const std::string& sid, const std::string& fid,
                                                  const std::string& tp) {
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  // The names and the ids are parallel lists: the file at a position has the id at the same
  // position.
  auto [files, aerr] = bus_->Archive2MacFiles(*uid, fid, tp);
  if (aerr) return pub::Fail(aerr);
  // The archive's own content goes unless something refers to it, on every way out; so do
  // the files it held that no manifest took (a refused file, a package that failed).
  struct DropArchive {
    Bus* bus;
    std::string fid;
    Texts ids;
    ~DropArchive() {
      (void)bus->DelRef("", {fid});
      if (!ids.empty()) (void)bus->DelRef("", ids);
    }
  } drop{bus_, fid, files.ids};
  auto name = getAppName(files.names);
  if (!name) return pub::Fail(name.error());
  std::map<std::string, int64_t> counts;
  auto id = mmpub::CreateMID(*uid, "", "app", *name, 1);
  if (!id) return pub::Fail(id.error());
  App app;
  if (auto a = getAppByID(*uid, *id); a) {
    app = *a;
    // The old slots are counted now, while the old manifest can still be read. If it cannot, the
    // upload goes on and the old references simply stay.
    if (auto old = getManifest(*uid, *id, "cur"); old)
      Count(*old, counts, -1);
    else
      Log().Error("UploadApp old manifest of %s: %s", *id, old.error().String());
  } else if (mmpub::ErrNoMiMei->Is(a.error())) {
    auto [c, cerr] = bus_->CreateMiMei(*uid, "", "app", *name, 1, 0x7276700, true);
    if (cerr) return pub::Fail(cerr);
    app = App{c.id, *name, *uid, "", ""};
  } else {
    Log().Error("UploadApp %s: %s", *id, a.error().String());
    return pub::Fail(a.error());
  }
  auto [m, merr] = initManifest(files.names, files.ids);
  if (merr) return pub::Fail(merr);
  // Only what entered the manifest is referenced: a refused file would keep a reference
  // that no later package gives back.
  Count(m, counts, 1);
  // The references move after the write has succeeded; if it fails, the old manifest still has all
  // of its own.
  if (auto st = writeManifest(*uid, app.ID, m); !st) return pub::Fail(st.error());
  ApplyCounts(*bus_, app.ID, counts);
  return ToApiApp(&app);
}

Status Apps::UploadAppfile(const std::string& sid, const std::string& appName,
                           const std::string& name, const std::string& fid) {
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  struct DropNew {
    Bus* bus;
    std::string fid;
    // Gives up the upload's own hold on the content at the end. On success the application's
    // reference from AddRef already exists, and on failure nothing else keeps the file.
    ~DropNew() { (void)bus->DelRef("", {fid}); }
  } drop{bus_, fid};
  auto id = AppID(*uid, appName);
  if (!id) return pub::Fail(id.error());
  auto m = getManifest(*uid, *id, "cur");
  if (!m) return pub::Fail(m.error());
  // The old slot has to go first, because addRes refuses a name that is already present.
  std::string removed = m->delRes(name);
  if (auto st = m->addRes(name, fid); !st) return st;
  // Refuses a file whose stem is already taken, such as a.js beside a.css, before anything is
  // stored.
  if (auto st = m->initName2ID(); !st) return st;
  // The old file's reference goes only once the new manifest is stored, so a failed write
  // leaves the application pointing at content that still exists.
  if (auto st = setManifest(*uid, *id, *m); !st) return st;
  (void)bus_->AddRef(*id, {fid});
  // Empty when the name was new. If the same content is uploaded again, the reference is added
  // first and dropped second, so the count ends where it began and does not touch zero in between.
  if (!removed.empty()) (void)bus_->DelRef(*id, {removed});
  return {};
}

Status Apps::RemoveAppByVer(const std::string& uid, const std::string& id, const std::string& ver) {
  auto m = getManifest(uid, id, ver);
  if (!m) {
    Log().Error("RemoveAppByVer %s %s: %s", id, ver, m.error().String());
    return pub::Fail(m.error());
  }
  // The current package is emptied first, so that its references are dropped once only.
  if (ver.empty() || ver == "cur") {
    if (auto st = writeManifest(uid, id, Manifest{}); !st) return st;
  }
  if (auto st = m->Travel([&](const std::string& cid) -> Status {
        auto r = bus_->DelRef(id, {cid});
        if (!r) return pub::Fail(r.error());
        return {};
      });
      !st)
    return st;
  return pub::Fail(pub::ErrToBeContinued);
}

Status Apps::UninstallApp(const std::string& sid, const std::string& app) {
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  auto id = AppID(*uid, app);
  if (!id) return pub::Fail(id.error());
  return RemoveAppByVer(*uid, *id, "cur");
}

// ---- entries ----

Result<Param> Apps::preParam(TextMap& P) {
  Param p;
  p.MID = Get(P, "mid");
  // The user the manifest is opened as and scripts run as is always the application's
  // author, never a user the request names.
  bool derived = false;
  // With the id of an object, the application is the one recorded as that object's type, and an
  // "appid" in the request is not looked at.
  if (p.MID.size() == 27) {
    auto info = bus_->ReadMiMeiInfo(p.MID);
    if (!info) return pub::Fail(info.error());
    p.AppID = (*info)->AppType;
    p.MMInfo = *info;
  } else {
    std::string author = Get(P, "author");
    if (!P.count("appid")) {
      std::string app = Get(P, "app");
      if (author.empty() || app.empty())
        return pub::Fail(pub::Errorf("param no[%s] or no[%s, %s]", "appid", "author", "app"));
      if (app.size() == 27) {
        p.AppID = app;
      } else {
        auto id = mmpub::CreateMID(author, "", "app", app, 1);
        if (!id) return pub::Fail(id.error());
        p.AppID = *id;
        // This id was computed from the author and the name, so the author already fits and need
        // not be read back.
        derived = true;
      }
      // Written back into the request, so that the script or template that runs later sees the id
      // as well.
      P["appid"] = p.AppID;
    } else {
      p.AppID = P["appid"];
    }
    p.MMInfo = std::make_shared<const mmpub::MiMeiInfo>();
  }
  // An id that came from outside says nothing about its author, so the stored one overwrites
  // whatever the request carried. run later takes its user from this field.
  if (!derived) {
    auto app = bus_->ReadMiMeiInfo(p.AppID);
    if (!app) return pub::Fail(app.error());
    P["author"] = (*app)->Author;
  }
  p.Entry = Get(P, "entry");
  p.Ver = Get(P, "ver");
  return p;
}

Result<Value> Apps::run(AppData& d, const EntryFuncs& funcs) {
  d.Uid = Get(d.Request, "author");
  auto m = getManifest(d.Uid, d.Param->AppID, d.Param->Ver);
  if (!m) return pub::Fail(m.error());
  // Shared, because the GetIdByName value given to the template keeps the manifest too.
  d.M = std::make_shared<Manifest>(std::move(*m));
  // Gives the content id and the extension: the id fetches the source and the extension chooses
  // between template and Lua.
  auto e = d.M->getEntryInfo(d.Param->Entry);
  if (!e) return pub::Fail(e.error());
  std::string source = GetScript(e->first);
  return ProcessRequest(e->second, source, d, funcs, *this, *bus_);
}

Status Apps::Entry(const EntryWriter& w, TextMap& params, const EntryFuncs& funcs,
                   std::function<bool()> gone) {
  // Turns exceptions into an error result, so that a fault in one entry does not travel up into
  // the caller.
  try {
    auto p = preParam(params);
    if (!p) return pub::Fail(p.error());
    AppData d;
    d.Param = std::make_shared<Param>(std::move(*p));
    // Copied after preParam, which has by then put the real author and the application id into the
    // parameters.
    d.Request = params;
    d.Gone = std::move(gone);
    auto v = run(d, funcs);
    if (!v) {
      Log().Error("Entry %s: %s", d.Param->AppID, v.error().String());
      return pub::Fail(v.error());
    }
    // Text goes out as it is and any other value as JSON. The writer gets the whole result in one
    // call after the run has succeeded, so a failed run writes nothing.
    if (v->kind() == pv::Kind::Text) {
      w(v->AsText());
      return {};
    }
    auto b = pub::Obj2Json(*v);
    if (!b) return pub::Fail(b.error());
    w(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    return {};
  } catch (const std::exception& e) {
    return pub::Fail(pub::Errorf("Entry err=%v", std::string(e.what())));
  } catch (...) {
    return pub::Fail(pub::Errorf("Entry err=%v", std::string("unknown fault")));
  }
}

Result<Value> ProcessRequest(const std::string& ext, const std::string& source, AppData& d,
                             const EntryFuncs& funcs, ScriptGetter& g, Bus& stubs) {
  // The comparison is case-sensitive, which fits the manifest: a file with its extension in
  // capitals is no entry there. An empty extension is treated as a template.
  if (ext.empty() || ext == ".htm" || ext == ".html" || ext == ".tml")
    return ProcessByTemple(source, d, funcs, g);
  if (ext == ".lua") return ProcessByLua(source, d, stubs);
  return pub::Fail(pub::Errorf("type [%s] no support", ext));
}

Result<Value> ProcessByLua(const std::string& source, AppData& d, Bus& stubs) {
  // The script gets a copy, so changes it makes to its parameters do not reach d.Request.
  TextMap params = d.Request;
  return luaApi::RunScriptWithTavmiraApi(stubs.GetLocalStub(), "", d.Uid, source, &params);
}

Result<Value> ProcessByTemple(const std::string& source, AppData& d, const EntryFuncs& funcs,
                              ScriptGetter& g) {
  auto t = platform::tmpl::Template::NewHTML("entry");
  // As with Go templates, the functions are given before Parse, which has to know their names.
  t.Funcs(funcs);
  if (auto st = t.Parse(source); !st) {
    Log().Error("entry template: %s", st.error().String());
    return pub::Fail(st.error());
  }
  std::string out;
  // On an error the text rendered so far is thrown away, so half a page is not returned.
  if (auto st = t.Execute(out, DataValue(d), RenderBounds(d.Gone)); !st) {
    Log().Error("entry template run: %s", st.error().String());
    return pub::Fail(st.error());
  }
  auto m = d.M;
  // Scripts go in after the template has run, so their text is neither escaped nor read as
  // template code, and braces in a script do no harm. An unknown name leaves an empty script body.
  std::string page = scriptName2Src(out, [m, &g](const std::string& name) {
    std::string id = m ? m->GetIdByName(name) : "";
    if (id.empty()) return std::pair<std::string, std::string>{"not find", ""};
    return std::pair<std::string, std::string>{id, g.GetScript(id)};
  });
  out = std::string();
  // The inlined scripts make the page longer than what the template produced, so the finished page
  // is measured here.
  if (auto st = CheckRenderSize(page); !st) return pub::Fail(st.error());
  return Value(std::move(page));
}

}  // namespace tavmira::app
