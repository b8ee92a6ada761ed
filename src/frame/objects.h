// The facade's operations on MiMei objects: the data commands of database objects, object
// sessions and object management. They register into the facade's operation table and reach
// the object center through an ObjectLink; without a center they answer code 5.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::mimei {
class MiMeiCenter;
}

namespace tavmira::frame {

class WebApi;

// What the object operations need besides the server: the object center of the pass and the
// login check (the server's GetUidFromSession when left empty).
struct ObjectLink {
  // Set at the start of a pass and cleared before its center goes, while calls may run.
  std::atomic<mimei::MiMeiCenter*> center{nullptr};
  std::function<pub::Result<std::string>(const std::string& sid)> uidOf;
};

using OpHandler = std::function<pub::Result<std::vector<platform::value::Value>>(
    const WebApi&, std::span<const platform::value::Value>)>;
using OpTable = std::unordered_map<std::string, OpHandler>;

// Adds the data commands (Begin ... Sismember) to t.
void AddDataOps(OpTable& t);
// Adds MMOpen and the object management operations to t.
void AddObjectOps(OpTable& t);
// Adds the object-file operations (file sessions, path calls, references, MFIsExist) to t.
void AddFileOps(OpTable& t);
// All of them, for the facade's table; returns t.
inline OpTable* WithObjectOps(OpTable* t) {
  AddDataOps(*t);
  AddObjectOps(*t);
  AddFileOps(*t);
  return t;
}

}  // namespace tavmira::frame
