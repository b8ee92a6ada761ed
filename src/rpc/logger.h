// The package logger of rpc. Session ids are never logged.
#pragma once

#include "log/log.h"

namespace tavmira::rpc {

inline log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[rpc]");
  return *l;
}

}  // namespace tavmira::rpc
