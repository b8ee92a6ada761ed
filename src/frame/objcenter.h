// The program's object center: the object package's MiMeiCenter behind the server's
// MiMeiCenter, with the server as its Bus and the file-tree manager hosted over it.
#pragma once

#include <memory>

#include "frame/services.h"

namespace tavmira::frame {

class TavmiraServer;

// The object center of one pass; its init makes "mid", "mac", "db/backup" and the temporary
// folder under the working directory.
std::shared_ptr<MiMeiCenter> NewObjectCenter(TavmiraServer& s);

}  // namespace tavmira::frame
