// The package logger of tnet. Tokens and session ids are never logged.
#pragma once

#include "log/log.h"

namespace tavmira::tnet {

inline log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[net]");
  return *l;
}

}  // namespace tavmira::tnet
