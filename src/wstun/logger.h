// The package logger of wstun. Log lines carry the text form of the object concerned.
#pragma once

#include "log/log.h"

namespace tavmira::wstun {

inline log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[wstun]");
  return *l;
}

}  // namespace tavmira::wstun
