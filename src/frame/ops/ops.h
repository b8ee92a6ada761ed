// The facade's operation registry: one table of the web API's operations by wire name, filled
// by one step per group of operations, and the few operations the in-process stub runs
// differently.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::frame {

class WebApi;

using OpHandler = std::function<pub::Result<std::vector<platform::value::Value>>(
    const WebApi&, std::span<const platform::value::Value>)>;
using OpTable = std::unordered_map<std::string, OpHandler>;
// A group's step: adds the group's operations to the table.
using OpStep = void (*)(OpTable&);

// The steps of every group, each adding names no other step adds.
void AddSystemOps(OpTable& t);   // Exit, Restart, Test, UpdateData (webapi.cpp)
void AddDataOps(OpTable& t);     // the data commands, Begin ... Sismember (data.cpp)
void AddObjectOps(OpTable& t);   // MMOpen and object management (objects.cpp)
void AddFileOps(OpTable& t);     // object files, path calls, references (objfiles.cpp)
void AddLoginOps(OpTable& t);    // login.cpp
void AddAccountOps(OpTable& t);  // account.cpp
void AddGroupOps(OpTable& t);    // ugroups.cpp
void AddVarOps(OpTable& t);      // getvar.cpp
void AddDiskOps(OpTable& t);     // the system owner's disks (disk.cpp)
void AddAppOps(OpTable& t);      // apps and tasks (apps.cpp)
void AddNodeOps(OpTable& t);     // nodes and tunnels (netapi.cpp)
void AddMsgOps(OpTable& t);      // messages and data rights (netapi.cpp)
void AddActOps(OpTable& t);      // acts.cpp
void AddProxyOps(OpTable& t);    // proxy.cpp
void AddMailOps(OpTable& t);     // mail.cpp
void AddScriptOps(OpTable& t);   // RunScript, GetVarByContext (scripts.cpp)
void AddInviteOps(OpTable& t);   // invitations, gifts, domains (invite.cpp)

// The steps that fill the web API's table, in order.
std::span<const OpStep> OpSteps();
// The web API's operations by wire name; names without one answer code 5.
const OpTable& AllOps();

// The in-process stub's own form of some operations, by stub field name (scripts.cpp).
void AddLocalScriptOps(OpTable& t);
const OpTable& LocalOps();

}  // namespace tavmira::frame
