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

#include "frame/ops/ops.h"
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

}  // namespace tavmira::frame
