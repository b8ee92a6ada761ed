// The records that travel through the web API. Each is described once with Describe<T>: its
// JSON keys, and its Hprose class (the type name) and member names (the field name with the
// first letter in lower case).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/record.h"

namespace tavmira::api {

namespace pv = platform::value;
using pub::Error;
using pub::Result;
using pub::Status;
using pv::Bytes;
using pv::Time;

using Texts = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;
// Service name -> that service's options.
using Services = std::map<std::string, TextMap>;
// Holder -> reference count of a content file.
using RefCounts = std::map<std::string, int64_t>;

// ID has two outside spellings: "id" as JSON key and "iD" as Hprose member. The other fields keep
// their own name in JSON.
struct App {
  std::string ID;
  std::string Name;
  std::string Author;
  std::string Release;
  std::string Last;
};

struct FVPair {
  std::string Field;
  // The type is written with its namespace because the member has the same name; inside the
  // struct, plain Value means this member.
  pv::Value Value;
};

struct ScorePair {
  int64_t Score = 0;
  std::string Member;
  // Compares both members, so pairs with equal scores but different members are not equal. No
  // ordering is defined.
  friend bool operator==(const ScorePair&, const ScorePair&) = default;
};

struct FindResult {
  std::string FSID;
  std::string Left;
  std::string FullName;
};

// One entry of a file listing; it also answers the questions asked of a platform file entry.
struct FileInfo {
  // The fields carry an F because a data member and a method of one class cannot share a name, and
  // Name, Size, Mode, ModTime and IsDir are taken by the methods. The letter is part of what
  // travels: "FName" in JSON, "fName" in Hprose.
  std::string FName;
  int64_t FSize = 0;
  Time FModTime = Time::Zero();
  bool FIsDir = false;
  uint32_t FMode = 0;

  // Returns a reference into this entry, valid only while the entry lives.
  const std::string& Name() const { return FName; }
  int64_t Size() const { return FSize; }
  uint32_t Mode() const { return FMode; }
  const Time& ModTime() const { return FModTime; }
  bool IsDir() const { return FIsDir; }
  // Makes a new copy on each call, so a caller may change the result without touching this entry.
  std::shared_ptr<FileInfo> Sys() const { return std::make_shared<FileInfo>(*this); }
};

struct JSHostInfo {
  std::string Id;
  std::string Url;
};

// The order of the fields matters: the reply can be built by position as {Sid, Uid}, and the
// descriptor lists them in the same order.
struct LoginReply {
  std::string Sid;
  std::string Uid;
};

struct NodeLoginReply {
  // The type is qualified because the member hides the alias Services inside the struct. It maps a
  // service name to that service's own text map.
  api::Services Services;
  std::string Sid;
};

struct PPTData {
  std::string Data;
  // Raw bytes, unlike the Sign of Message, which is a text.
  Bytes Sign;
};

struct Message {
  Time Tm = Time::Zero();
  std::string From;
  std::string To;
  std::string AppID;
  std::string Msg;
  // A dynamic value, so a message can carry structured data next to the plain text in Msg.
  pv::Value Data;
  std::string Sign;
};

// A module offered to scripts: a copy of a stub group (or a loader of the scripting host) and
// one empty record of each record type its functions exchange.
struct ModuleInfo {
  std::string Name;
  pv::Value Handle;
  std::vector<pv::Value> DataType;
};

struct TaskSetting {
  std::string Name;
  std::string ScriptID;
  int64_t Start = 0;
  int64_t Period = 0;
  // The same type that a Runner takes as its parameters.
  TextMap Param;
  // A plain number; within this struct the name means the member and not the result type
  // pub::Status.
  uint8_t Status = 0;
};

// Here ID has no JSON key of its own, so it stays "ID" in JSON, unlike the ID of App.
struct ScriptInfo {
  std::string ID;
  std::string Name;
  std::string Memo;
};

struct UserGroup {
  std::string Id;
  std::string Name;
  Texts Manangers;
  Texts Members;
};

struct WebUser {
  std::string Id;
  std::string Name;
  std::string Father;
  // Holds references to the enclosing type, so one user object can stand in several lists without
  // being copied. The descriptor of WebUser therefore refers to itself.
  std::vector<std::shared_ptr<WebUser>> Friends;
  Texts Contacts;
};

// The Member texts of a ScorePair list, in order.
Texts ScorePairs2Members(const std::vector<ScorePair>& sps);

// Platform file information, as the operating-system layers report it.
struct OSFileInfo {
  std::string Name;
  int64_t Size = 0;
  Time ModTime = Time::Zero();
  bool IsDir = false;
  uint32_t Mode = 0;
};
// Copies the five values into a new FileInfo that the caller shares ownership of; later changes to
// fi do not reach it. OSFileInfo has no description in this header, so this is the step that gives
// a file entry its travelling form.
std::shared_ptr<FileInfo> InitFileInfo(const OSFileInfo& fi);

}  // namespace tavmira::api

namespace tavmira::platform::value {

// The specializations stand in this namespace because the primary Describe template belongs to it.
// The position of a Field in the tuple is its index in the record descriptor, so reordering
// entries moves what code reading fields[i] finds.
template <>
struct Describe<api::App> {
  static constexpr const char* name = "App";
  static constexpr auto fields =
      std::make_tuple(Field("ID", &api::App::ID).Json("id"), Field("Name", &api::App::Name),
                      Field("Author", &api::App::Author), Field("Release", &api::App::Release),
                      Field("Last", &api::App::Last));
};
template <>
struct Describe<api::FVPair> {
  static constexpr const char* name = "FVPair";
  static constexpr auto fields =
      std::make_tuple(Field("Field", &api::FVPair::Field), Field("Value", &api::FVPair::Value));
};
// Gives the wire names "score" and "member"; a map with these keys converts to a ScorePair, for
// example score 3 and member "a" to {3, "a"}.
template <>
struct Describe<api::ScorePair> {
  static constexpr const char* name = "ScorePair";
  static constexpr auto fields = std::make_tuple(Field("Score", &api::ScorePair::Score),
                                                 Field("Member", &api::ScorePair::Member));
};
template <>
struct Describe<api::FindResult> {
  static constexpr const char* name = "FindResult";
  static constexpr auto fields =
      std::make_tuple(Field("FSID", &api::FindResult::FSID), Field("Left", &api::FindResult::Left),
                      Field("FullName", &api::FindResult::FullName));
};
// Lists the data fields alone. The methods are offered for record values by FileInfoMethods, which
// looks up "FName", "FSize", "FModTime", "FIsDir" and "FMode" as texts, so a name changed here
// must be changed there too.
template <>
struct Describe<api::FileInfo> {
  static constexpr const char* name = "FileInfo";
  static constexpr auto fields = std::make_tuple(
      Field("FName", &api::FileInfo::FName), Field("FSize", &api::FileInfo::FSize),
      Field("FModTime", &api::FileInfo::FModTime), Field("FIsDir", &api::FileInfo::FIsDir),
      Field("FMode", &api::FileInfo::FMode));
};
template <>
struct Describe<api::JSHostInfo> {
  static constexpr const char* name = "JSHostInfo";
  static constexpr auto fields =
      std::make_tuple(Field("Id", &api::JSHostInfo::Id), Field("Url", &api::JSHostInfo::Url));
};
template <>
struct Describe<api::LoginReply> {
  static constexpr const char* name = "LoginReply";
  static constexpr auto fields =
      std::make_tuple(Field("Sid", &api::LoginReply::Sid), Field("Uid", &api::LoginReply::Uid));
};
// Services is a map of maps and travels as one nested value under "Services" in JSON and
// "services" in Hprose.
template <>
struct Describe<api::NodeLoginReply> {
  static constexpr const char* name = "NodeLoginReply";
  static constexpr auto fields = std::make_tuple(Field("Services", &api::NodeLoginReply::Services),
                                                 Field("Sid", &api::NodeLoginReply::Sid));
};
template <>
struct Describe<api::PPTData> {
  static constexpr const char* name = "PPTData";
  static constexpr auto fields =
      std::make_tuple(Field("Data", &api::PPTData::Data), Field("Sign", &api::PPTData::Sign));
};
template <>
struct Describe<api::Message> {
  static constexpr const char* name = "Message";
  static constexpr auto fields =
      std::make_tuple(Field("Tm", &api::Message::Tm), Field("From", &api::Message::From),
                      Field("To", &api::Message::To), Field("AppID", &api::Message::AppID),
                      Field("Msg", &api::Message::Msg), Field("Data", &api::Message::Data),
                      Field("Sign", &api::Message::Sign));
};
template <>
struct Describe<api::ModuleInfo> {
  static constexpr const char* name = "ModuleInfo";
  static constexpr auto fields = std::make_tuple(Field("Name", &api::ModuleInfo::Name),
                                                 Field("Handle", &api::ModuleInfo::Handle),
                                                 Field("DataType", &api::ModuleInfo::DataType));
};
template <>
struct Describe<api::TaskSetting> {
  static constexpr const char* name = "TaskSetting";
  static constexpr auto fields = std::make_tuple(
      Field("Name", &api::TaskSetting::Name), Field("ScriptID", &api::TaskSetting::ScriptID),
      Field("Start", &api::TaskSetting::Start), Field("Period", &api::TaskSetting::Period),
      Field("Param", &api::TaskSetting::Param), Field("Status", &api::TaskSetting::Status));
};
template <>
struct Describe<api::ScriptInfo> {
  static constexpr const char* name = "ScriptInfo";
  static constexpr auto fields =
      std::make_tuple(Field("ID", &api::ScriptInfo::ID), Field("Name", &api::ScriptInfo::Name),
                      Field("Memo", &api::ScriptInfo::Memo));
};
// The quoted texts are what peers see, "Manangers" in JSON and "manangers" in Hprose, so changing
// the spelling here changes both formats.
template <>
struct Describe<api::UserGroup> {
  static constexpr const char* name = "UserGroup";
  static constexpr auto fields = std::make_tuple(
      Field("Id", &api::UserGroup::Id), Field("Name", &api::UserGroup::Name),
      Field("Manangers", &api::UserGroup::Manangers), Field("Members", &api::UserGroup::Members));
};
// Each field has a JSON key in lower case, which makes JSON and Hprose names agree here: Id is
// "id" in both. Without Json the key would be "Id".
template <>
struct Describe<api::WebUser> {
  static constexpr const char* name = "WebUser";
  static constexpr auto fields = std::make_tuple(
      Field("Id", &api::WebUser::Id).Json("id"), Field("Name", &api::WebUser::Name).Json("name"),
      Field("Father", &api::WebUser::Father).Json("father"),
      Field("Friends", &api::WebUser::Friends).Json("friends"),
      Field("Contacts", &api::WebUser::Contacts).Json("contacts"));
};

}  // namespace tavmira::platform::value
