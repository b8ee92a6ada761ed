// Keys, signed records, certificates and PPT tokens.
#pragma once

#include "cryp/cert.h"
#include "cryp/keypair.h"
#include "cryp/signinfo.h"
#include "cryp/stream.h"
